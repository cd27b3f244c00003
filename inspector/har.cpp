#include "inspector/har.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/deployment.hpp"
#include "inspector/api.hpp"
#include "platform/text.hpp"

namespace orvantis::inspector {
namespace {

using Json = nlohmann::ordered_json;

// Bytes from the wire that are not UTF-8 become U+FFFD rather than fail the export.
std::string har_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const std::string* header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::equal_ignoring_case(h.name, name)) return &h.value;
  return nullptr;
}

std::string header_or_empty(const std::vector<Header>& headers, std::string_view name) {
  const auto* value = header(headers, name);
  return value ? *value : std::string();
}

Json headers_of(const std::vector<Header>& headers) {
  Json out = Json::array();
  for (const auto& h : headers) out.push_back(Json{{"name", h.name}, {"value", h.value}});
  return out;
}

// "a=1; b=2" from each header `name`; for Set-Cookie only the part before
// the first ";" names the cookie.
Json cookies_of(const std::vector<Header>& headers, std::string_view name, bool one_per_header) {
  Json out = Json::array();
  for (const auto& h : headers) {
    if (!text::equal_ignoring_case(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view pair = text::trim_ascii(rest.substr(0, semi));
      rest = semi == std::string_view::npos || one_per_header ? std::string_view() : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (pair.empty() || eq == std::string_view::npos) continue;
      out.push_back(Json{{"name", std::string(pair.substr(0, eq))}, {"value", std::string(pair.substr(eq + 1))}});
    }
  }
  return out;
}

Json query_of(std::string_view target) {
  Json out = Json::array();
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A value that is not valid percent-encoding is kept as written.
    out.push_back(Json{{"name", text::percent_decode(name).value_or(std::string(name))},
                       {"value", text::percent_decode(value).value_or(std::string(value))}});
  }
  return out;
}

std::string url_of(const StoredRecord& r, std::string_view target, const std::map<std::string, std::string>& bases) {
  if (target.starts_with("http://") || target.starts_with("https://")) return std::string(target);
  const auto base = bases.find(r.record.tunnel_id);
  std::string url = "http://";
  if (base != bases.end() && !base->second.empty()) url = base->second;
  else url += r.record.host.value_or("localhost");
  while (url.ends_with('/')) url.pop_back();
  return url + std::string(target);
}

// What a tool should know about a body the inspector did not keep whole.
void mark_limits(Json& j, const CapturedBody& body) {
  const bool truncated = body.size > body.kept.size() && !body.dropped;
  j["_truncated"] = truncated;
  j["_dropped"] = body.dropped;
  if (truncated) {
    std::string note = "Chỉ giữ ";
    note += std::to_string(body.kept.size()) + " byte đầu trong " + std::to_string(body.size) + " byte";
    j["comment"] = note;
  }
  if (body.dropped) j["comment"] = "Nội dung đã được bỏ để giữ giới hạn bộ nhớ";
}

Json post_data(const RequestDetail& q) {
  Json j;
  j["mimeType"] = header_or_empty(q.headers, "content-type");
  j["params"] = Json::array();
  auto shown = body_text(q.body);
  j["text"] = std::move(shown.data);
  // HAR 1.2 gives request bodies no encoding field; ours is marked as custom.
  if (shown.base64) j["_encoding"] = "base64";
  mark_limits(j, q.body);
  return j;
}

Json request_of(const StoredRecord& r, const std::map<std::string, std::string>& bases) {
  const RequestDetail* q = r.detail && r.detail->request ? &*r.detail->request : nullptr;
  Json j;
  j["method"] = q ? q->method : r.record.method;
  j["url"] = url_of(r, q ? q->target : r.record.path, bases);
  j["httpVersion"] = q ? q->version : "";
  j["cookies"] = q ? cookies_of(q->headers, "cookie", false) : Json::array();
  j["headers"] = q ? headers_of(q->headers) : Json::array();
  j["queryString"] = query_of(q ? q->target : r.record.path);
  if (q && q->body.size > 0) j["postData"] = post_data(*q);
  j["headersSize"] = -1;
  j["bodySize"] = q ? Json(q->body.size) : Json(-1);
  return j;
}

Json content_of(const ResponseDetail* s) {
  Json j;
  j["size"] = s ? s->body.size : 0;
  j["mimeType"] = s ? header_or_empty(s->headers, "content-type") : "";
  if (!s) return j;
  if (!s->body.dropped && s->body.size > 0) {
    auto shown = body_text(s->body);
    j["text"] = std::move(shown.data);
    if (shown.base64) j["encoding"] = "base64";
  }
  mark_limits(j, s->body);
  return j;
}

Json response_of(const StoredRecord& r) {
  const ResponseDetail* s = r.detail && r.detail->response ? &*r.detail->response : nullptr;
  Json j;
  j["status"] = s ? s->status : r.record.status;
  j["statusText"] = s ? s->reason : "";
  j["httpVersion"] = s ? s->version : "";
  j["cookies"] = s ? cookies_of(s->headers, "set-cookie", true) : Json::array();
  j["headers"] = s ? headers_of(s->headers) : Json::array();
  j["content"] = content_of(s);
  j["redirectURL"] = s ? header_or_empty(s->headers, "location") : "";
  j["headersSize"] = -1;
  j["bodySize"] = s ? Json(s->body.size) : Json(-1);
  return j;
}

// The service's first byte ends the wait; the rest of the connection is
// the receive. Send is not measured apart from the wait.
Json timings_of(const StoredRecord& r) {
  const std::uint64_t total = r.record.duration_ms;
  const std::uint64_t wait = std::min(r.first_byte_ms.value_or(total), total);
  return Json{{"blocked", -1},           {"dns", -1}, {"connect", -1}, {"send", 0}, {"wait", wait},
              {"receive", total - wait}, {"ssl", -1}};
}

Json entry_of(const StoredRecord& r, const std::map<std::string, std::string>& bases) {
  Json j;
  j["startedDateTime"] = r.record.timestamp;
  j["time"] = r.record.duration_ms;
  j["request"] = request_of(r, bases);
  j["response"] = response_of(r);
  j["cache"] = Json::object();
  j["timings"] = timings_of(r);
  if (r.detail && r.detail->limited)
    j["comment"] = "Inspector ngừng ghi trao đổi này để giữ giới hạn bộ nhớ; đường hầm vẫn chuyển đủ dữ liệu.";
  j["_id"] = r.record.id;
  j["_tunnel_id"] = r.record.tunnel_id;
  j["_peer_ip"] = r.record.peer_ip;
  if (r.replay_of) j["_replay_of"] = *r.replay_of;
  return j;
}

}  // namespace

std::string har_json(const std::vector<StoredRecord>& records, const std::map<std::string, std::string>& public_urls) {
  Json head;
  head["version"] = "1.2";
  head["creator"] = Json{{"name", "orvantis"}, {"version", deployment::kVersion}};
  std::string out = R"({"log":)";
  out += har_text(head);
  out.pop_back();  // the log object goes on with its entries
  out += R"(,"entries":[)";
  // One entry's tree at a time: the text is what the answer holds anyway.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    out += har_text(entry_of(records[i], public_urls));
  }
  out += "]}}";
  return out;
}

}  // namespace orvantis::inspector
