/*
 * Turns one parsed HTTP request into one response for the local inspector. respond() checks the
 * Host header, splits the target at '?', settles whether the path exists in the current mode, and
 * then picks a handler by path and method. Handlers reach the record store and the session figures
 * through Served, whose session part may be null, and build their answers with the small helpers
 * at the top. Replay, clear and reload pass mutation_allowed() before they act. Replay is the one
 * handler that suspends, since it waits for the local service to answer.
 */
#include "inspector/routes.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "inspector/api.hpp"
#include "inspector/filter.hpp"
#include "inspector/har.hpp"
#include "inspector/metrics.hpp"
#include "inspector/page.hpp"
#include "inspector/process_metrics.hpp"
#include "inspector/replay.hpp"
#include "platform/text.hpp"

namespace orvantis::inspector {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace {

// A page on another site whose name was rebound to 127.0.0.1 still sends its
// own name as Host; answering only our own names keeps the recorded paths
// away from it.
bool host_allowed(std::string_view host, std::uint16_t port) {
  // With port 4040, "localhost:4040" splits into "localhost" and "4040" and passes. A Host without
  // a port stands for port 80, so plain "localhost" passes only when the server listens there.
  // Ports are compared as text, so "04040" does not match 4040.
  const auto [name, port_given] = text::split_at_last_colon(host);
  const std::string_view port_text = port_given.value_or(std::string_view());
  const bool port_ok = port_text.empty() ? port == 80 : port_text == std::to_string(port);
  return port_ok && (name == "127.0.0.1" || text::equal_ignoring_case(name, "localhost"));
}

// Copies the HTTP version and the keep-alive wish from the request. The connection loop reads
// keep_alive() back from the response to decide whether to wait for another request, so a response
// built without this helper has to set it itself.
Response reply(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  return response;
}

// The length is computed while the body is still in place; clearing it earlier would make a HEAD
// answer announce zero bytes.
Response content(const Request& request, std::string_view type, std::string body) {
  Response response = reply(request, http::status::ok);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.prepare_payload();
  // HEAD gets the GET headers, Content-Length included, without the body.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// prepare_payload() is needed even with no body: it writes Content-Length: 0, which tells a
// keep-alive client where the answer ends.
Response empty(const Request& request, http::status status) {
  Response response = reply(request, status);
  response.prepare_payload();
  return response;
}

Response refuse(const Request& request, http::status status, const std::string& message) {
  Response response = reply(request, status);
  response.set(http::field::content_type, "application/json");
  response.body() = error_json(message);
  response.prepare_payload();
  return response;
}

// HTTP requires a 405 to list the permitted methods, so `allow` must match what respond() really
// accepts for the path. Adding the header after prepare_payload() is fine, as it does not touch
// the body length.
Response not_allowed(const Request& request, const char* allow) {
  Response response = empty(request, http::status::method_not_allowed);
  response.set(http::field::allow, allow);
  return response;
}

// The result borrows the request's memory and must not outlive it. Sharing a name with the text::
// namespace works because lookup before `::` ignores functions.
std::string_view text(boost::beast::string_view v) { return {v.data(), v.size()}; }

// "/api/requests/12" -> 12 and "" ; "/api/requests/12/replay" -> 12 and "/replay".
std::optional<std::pair<std::uint64_t, std::string_view>> record_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/requests/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  const auto slash = path.find('/');
  // Without a slash, `slash` is npos and substr() takes everything that is left.
  const std::string_view digits = path.substr(0, slash);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Three different failures meet here: no digits ("/api/requests/"), a number that does not fit
  // 64 bits or does not start with a digit (`ec`), and trailing characters as in "12x", where
  // parsing stops before the end.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  // A lone trailing slash is refused too: "/api/requests/12/" leaves "/" as the rest.
  if (!rest.empty() && rest != "/replay") return std::nullopt;
  return std::pair{id, rest};
}

// A browser sends the custom header across sites only after a preflight,
// which this server never grants; a foreign Origin is refused as well.
bool mutation_allowed(const Request& request, std::uint16_t port) {
  // An absent header reads as an empty string, so it fails this comparison as well.
  if (text(request["X-Orvantis-Inspector"]) != "1") return false;
  const auto origin = request.find(http::field::origin);
  // Clients other than browsers, such as a command-line tool, usually send no Origin; for them the
  // custom header is enough.
  if (origin == request.end()) return true;
  const std::string p = std::to_string(port);
  const std::string_view value = text(origin->value());
  return value == "http://127.0.0.1:" + p || value == "http://localhost:" + p;
}

// The recorded request with the user's edits; an error text when the edits
// are malformed.
std::variant<ReplayRequest, std::string> replay_request(const RequestDetail& recorded, const std::string& edits) {
  // Starts as a full copy of the recorded request, so a field missing from the edits keeps its
  // recorded value.
  ReplayRequest out{recorded.method, recorded.target, recorded.headers, recorded.body.kept};
  bool body_edited = false;
  if (!edits.empty()) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object;
    // the one test below therefore catches both bad JSON and valid JSON of another kind, such as a
    // list.
    const auto j = nlohmann::json::parse(edits, nullptr, false);
    if (!j.is_object()) return std::string("Nội dung sửa đổi phải là một đối tượng JSON");
    // Returns false only for a field of the wrong type. An absent field counts as success and
    // leaves `field` untouched.
    auto string_field = [&](const char* name, std::string& field) {
      if (!j.contains(name)) return true;
      if (!j[name].is_string()) return false;
      field = j[name].get<std::string>();
      return true;
    };
    if (!string_field("method", out.method) || !string_field("path", out.target))
      return std::string("method và path phải là chuỗi");
    if (j.contains("body")) {
      if (!string_field("body", out.body)) return std::string("body phải là chuỗi");
      body_edited = true;
    }
    if (j.contains("headers")) {
      const auto& list = j["headers"];
      if (!list.is_array()) return std::string("headers phải là một mảng");
      // The given list replaces the recorded headers as a whole instead of merging with them: a
      // header the user left out is not sent, and an empty array removes them all.
      out.headers.clear();
      for (const auto& h : list) {
        if (!h.is_object() || !h.contains("name") || !h.contains("value") || !h["name"].is_string() ||
            !h["value"].is_string())
          return std::string("Mỗi header cần name và value kiểu chuỗi");
        out.headers.push_back({h["name"].get<std::string>(), h["value"].get<std::string>()});
      }
    }
  }
  // A body cut short while recording must not be replayed as if complete: with 5000 bytes seen and
  // 4096 kept, the replay is refused unless the edits bring their own body. An empty body passes,
  // as 0 equals 0.
  const bool whole = !recorded.body.dropped && recorded.body.size == recorded.body.kept.size();
  if (!body_edited && !whole) return std::string("Nội dung yêu cầu không được giữ đủ để phát lại");
  return out;
}

// The first Host header wins when there are several. The replay passes the edited headers, so the
// new record shows the host that was really sent.
std::optional<std::string> host_of(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (text::equal_ignoring_case(h.name, "host")) return h.value;
  }
  return std::nullopt;
}

// Both references are held across a suspension, so the caller must keep the request and `served`
// alive until the result arrives; respond() is itself awaited with them. Each check returns early,
// and nothing is sent or stored until all have passed.
asio::awaitable<Response> replay(const Request& request, const Served& served, std::uint64_t id) {
  if (!mutation_allowed(request, served.port))
    co_return refuse(request, http::status::forbidden, "Thiếu header X-Orvantis-Inspector: 1 hoặc Origin lạ");
  const auto record = served.store->find(id);
  if (!record) co_return refuse(request, http::status::not_found, "Không tìm thấy yêu cầu #" + std::to_string(id));
  if (!record->detail || !record->detail->request)
    co_return refuse(request, http::status::conflict, "Yêu cầu này không còn phần đầu HTTP để phát lại");
  auto edited = replay_request(*record->detail->request, request.body());
  if (auto* message = std::get_if<std::string>(&edited)) co_return refuse(request, http::status::conflict, *message);
  // Refers into `edited`, which stays in the coroutine frame; the new record below still needs it
  // after the send.
  const auto& to_send = std::get<ReplayRequest>(edited);
  // Built before the tunnel is looked up, so edits that cannot form a request answer 400 even when
  // the tunnel is gone.
  auto bytes = replay_bytes(to_send);
  if (!bytes) co_return refuse(request, http::status::bad_request, bytes.error().message());
  // Looked up now by id instead of taken from the record, so a replay follows the tunnel to its
  // present local target and origin. Without a session there is no tunnel, which also ends in 409.
  const auto tunnel = served.stats ? served.stats->tunnel(record->record.tunnel_id) : std::nullopt;
  if (!tunnel)
    co_return refuse(request, http::status::conflict, "Đường hầm " + record->record.tunnel_id + " không còn hoạt động");

  ReplayTarget target{tunnel->local_target, tunnel->origin, record->record.peer_ip};
  auto sent = co_await send_replay(std::move(target), std::move(*bytes), served.stopped);
  if (!sent)
    co_return refuse(request, http::status::bad_gateway,
                     "Không phát lại được tới " + tunnel->local_target + ": " + sent.error().full_text());
  // May be absent even after a successful send; the record then carries status 0. It points into
  // sent->detail, so it must be read before the detail is moved into the store.
  const auto& response = sent->detail.response;
  InspectorRecord fields{0,
                         record->record.tunnel_id,
                         {},
                         to_send.method,
                         to_send.target,
                         host_of(to_send.headers),
                         response ? response->status : std::uint16_t{0},
                         sent->duration_ms,
                         sent->req_bytes,
                         sent->resp_bytes,
                         "127.0.0.1"};
  // The id in `fields` is 0; the one that counts is what the store returns here. A failed send has
  // already left with 502 and adds no record.
  const auto new_id = served.store->record_replay(id, std::move(fields), std::move(sent->detail));
  // This 200 means that the replay took place. The local service's own status, even a 500, is
  // found in the new record.
  Response reply_ok = reply(request, http::status::ok);
  reply_ok.set(http::field::content_type, "application/json");
  reply_ok.body() = nlohmann::json{{"id", new_id}}.dump();
  reply_ok.prepare_payload();
  co_return reply_ok;
}

// Without a session the map is empty, and a record whose tunnel is no longer listed finds no entry
// in it.
std::map<std::string, std::string> public_urls(const Served& served) {
  std::map<std::string, std::string> out;
  if (!served.stats) return out;
  // Binding the loop to a member of the temporary view keeps the whole view alive until the loop
  // ends.
  for (const auto& t : served.stats->view().tunnels) out[t.info.tunnel_id] = t.info.public_url;
  return out;
}

// The filtered list, or the same records with their heads and bodies as HAR
// (oldest first). Each record is copied under the store's lock on its own.
Response listing(const Request& request, std::string_view path, std::string_view query, const Served& served) {
  const auto filter = parse_filter(query);
  if (!filter) return refuse(request, http::status::bad_request, filter.error());
  auto records = filter->apply(served.store->list_marked());
  if (path == "/api/requests") return content(request, "application/json", requests_json(records));
  std::reverse(records.begin(), records.end());
  for (auto& r : records) {
    // A record that left the store since list_marked() keeps its listed copy, so it stays in the
    // export.
    if (auto full = served.store->find(r.record.id)) r = std::move(*full);
  }
  Response response = content(request, "application/json", har_json(records, public_urls(served)));
  response.set(http::field::content_disposition, "attachment; filename=\"orvantis.har\"");
  return response;
}

// Empties the store: a mutation, allowed to the page only, like a replay.
Response clear(const Request& request, const Served& served) {
  if (!mutation_allowed(request, served.port))
    return refuse(request, http::status::forbidden, "Thiếu header X-Orvantis-Inspector: 1 hoặc Origin lạ");
  const auto cleared = served.store->clear();
  return content(request, "application/json", nlohmann::json{{"cleared", cleared}}.dump());
}

// POST /api/reload: what SIGHUP does for `up`, guarded like a replay.
Response reload(const Request& request, const Served& served) {
  // The hook is copied out under the session's lock and called after that lock is released, so it
  // can itself call SessionStats methods such as replace_origins() without deadlock. With no hook
  // the path answers 404 for every method, as if it did not exist.
  const ReloadHook hook = served.stats ? served.stats->reload_hook() : nullptr;
  if (!hook) return empty(request, http::status::not_found);
  if (request.method() != http::verb::post) return not_allowed(request, "POST");
  if (!mutation_allowed(request, served.port))
    return refuse(request, http::status::forbidden, "Thiếu header X-Orvantis-Inspector: 1 hoặc Origin lạ");
  // Runs to its end without suspending, so this connection's thread is busy for as long as the
  // reload takes.
  auto done = hook();
  if (!done) return refuse(request, http::status::unprocessable_entity, done.error().full_text());
  Response response = reply(request, http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.body() = nlohmann::json{{"ok", true}, {"message", *done}}.dump();
  response.prepare_payload();
  return response;
}

// Relies on respond() having sorted the paths: whatever passes the branches below must be a record
// path, because the parsed id is used without a check. A new fixed path therefore needs its own
// branch before that point.
Response read_only(const Request& request, std::string_view path, const Served& served) {
  if (path == "/") return content(request, "text/html; charset=utf-8", std::string(inspector_page()));
  if (path == "/api/tunnels") {
    // Held in a local so that the pointer passed on stays valid during the call; without a session
    // the pointer is null.
    const auto view = served.stats ? std::optional(served.stats->view()) : std::nullopt;
    return content(request, "application/json", tunnels_json(view ? &*view : nullptr));
  }
  if (path == "/metrics") {
    const auto view = served.stats ? std::optional(served.stats->view()) : std::nullopt;
    return content(
        request, "text/plain; version=0.0.4; charset=utf-8",
        metrics_text(view ? &*view : nullptr, *served.store) + process_metrics_text(platform::process_stats()));
  }
  const auto id = record_path(path)->first;
  const auto record = served.store->find(id);
  if (!record) return refuse(request, http::status::not_found, "Không tìm thấy yêu cầu #" + std::to_string(id));
  return content(request, "application/json", record_json(*record));
}

}  // namespace

asio::awaitable<Response> respond(const Request& request, const Served& served) {
  const auto host = request[http::field::host];
  if (!host_allowed(std::string_view(host.data(), host.size()), served.port))
    co_return empty(request, http::status::forbidden);

  // path and query are views into the request's target, which must stay unchanged while a handler
  // runs.
  std::string_view target(request.target().data(), request.target().size());
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  // Decided before the api_only test below, so a reload is answered in both modes; reload() makes
  // its own method and header checks.
  if (path == "/api/reload") co_return reload(request, served);
  const auto record = record_path(path);
  const bool api = path == "/api/tunnels" || path == "/metrics";
  const bool list = path == "/api/requests" || path == "/api/requests.har";
  const bool fixed = api || list || path == "/";
  // Reads as: in API-only mode, refuse what is not in `api`; otherwise, refuse what is neither a
  // fixed path nor a record path. "/" is thus 404 in the first mode and the page in the second.
  if (served.api_only ? !api : !fixed && !record) co_return empty(request, http::status::not_found);

  const auto method = request.method();
  // Must come before the read-only test, which would turn away the POST that a replay needs.
  if (record && record->second == "/replay") {
    if (method != http::verb::post) co_return not_allowed(request, "POST");
    co_return co_await replay(request, served, record->first);
  }
  if (path == "/api/requests" && method == http::verb::delete_) co_return clear(request, served);
  const bool read = method == http::verb::get || method == http::verb::head;
  if (!read) co_return not_allowed(request, path == "/api/requests" ? "GET,HEAD,DELETE" : "GET,HEAD");
  if (list) co_return listing(request, path, query, served);
  co_return read_only(request, path, served);
}

// There is no parsed request to copy from, so the version is fixed at 11, Beast's form of
// HTTP/1.1. Keep-alive is off because the start of a next request cannot be found after a parse
// error.
Response bad_request() {
  Response response{http::status::bad_request, 11};
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

}  // namespace orvantis::inspector
