#include "inspector/api.hpp"

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace orvantis::inspector {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps the fields in the record's order.
Json to_json(const InspectorRecord& r) {
  Json j;
  j["id"] = r.id;
  j["tunnel_id"] = r.tunnel_id;
  j["timestamp"] = r.timestamp;
  j["method"] = r.method;
  j["path"] = r.path;
  // The key stays in the output with null when there is no host, so readers find the same fields
  // in each record.
  j["host"] = r.host ? Json(*r.host) : Json(nullptr);
  j["status"] = r.status;
  j["duration_ms"] = r.duration_ms;
  j["req_bytes"] = r.req_bytes;
  j["resp_bytes"] = r.resp_bytes;
  j["peer_ip"] = r.peer_ip;
  return j;
}

// Strings from the Edge and the wire are not checked for UTF-8; replacing bad
// bytes keeps one odd record from breaking the whole reply.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json body_json(const CapturedBody& body) {
  Json j;
  j["size"] = body.size;
  j["kept"] = body.kept.size();
  j["truncated"] = body.size > body.kept.size() && !body.dropped;
  j["dropped"] = body.dropped;
  auto shown = body_text(body);
  j["encoding"] = shown.base64 ? "base64" : "utf8";
  j["data"] = std::move(shown.data);
  return j;
}

// A list of name/value pairs, not an object keyed by name, preserves the order and repeated
// headers such as Set-Cookie.
Json headers_json(const std::vector<Header>& headers) {
  Json out = Json::array();
  for (const auto& h : headers) out.push_back(Json{{"name", h.name}, {"value", h.value}});
  return out;
}

Json request_json(const RequestDetail& r) {
  Json j;
  j["method"] = r.method;
  j["target"] = r.target;
  j["version"] = r.version;
  j["headers"] = headers_json(r.headers);
  j["body"] = body_json(r.body);
  j["complete"] = r.complete;
  return j;
}

Json response_json(const ResponseDetail& r) {
  Json j;
  j["status"] = r.status;
  j["reason"] = r.reason;
  j["version"] = r.version;
  j["headers"] = headers_json(r.headers);
  j["body"] = body_json(r.body);
  j["complete"] = r.complete;
  return j;
}

// Without a default case the compiler can warn about a new enumerator; the return after the switch
// serves Connecting.
std::string_view state_name(LinkState state) {
  switch (state) {
    case LinkState::Connected: return "connected";
    case LinkState::Reconnecting: return "reconnecting";
    case LinkState::Connecting: break;
  }
  return "connecting";
}

}  // namespace

BodyText body_text(const CapturedBody& body) {
  const std::string_view kept = body.kept;
  std::string_view text = kept;
  // A body cut at the keep limit may end inside a character; the whole ones still count as text.
  for (std::size_t cut = 1; !text::is_valid_utf8(text) && body.size > kept.size() && cut <= 3 && cut <= kept.size();
       ++cut)
    text = kept.substr(0, kept.size() - cut);
  if (text::is_valid_utf8(text)) return {false, std::string(text)};
  return {true, text::base64_encode(kept)};
}

std::string requests_json(const std::vector<InspectorRecord>& records) {
  Json items = Json::array();
  for (const auto& r : records) items.push_back(to_json(r));
  Json body;
  body["items"] = std::move(items);
  // Counts the records in this reply, so it equals the length of "items".
  body["total"] = records.size();
  return dump(body);
}

std::string requests_json(const std::vector<StoredRecord>& records) {
  Json items = Json::array();
  for (const auto& r : records) {
    Json item = to_json(r.record);
    if (r.replay_of) item["replay_of"] = *r.replay_of;
    if (r.refused) item["refused"] = *r.refused;
    items.push_back(std::move(item));
  }
  Json body;
  body["items"] = std::move(items);
  body["total"] = records.size();
  return dump(body);
}

std::string record_json(const StoredRecord& r) {
  Json j = to_json(r.record);
  j["replay_of"] = optional_json(r.replay_of);
  if (r.refused) j["refused"] = *r.refused;
  j["first_byte_ms"] = optional_json(r.first_byte_ms);
  const bool has_request = r.detail && r.detail->request;
  const bool has_response = r.detail && r.detail->response;
  j["request"] = has_request ? request_json(*r.detail->request) : Json(nullptr);
  j["response"] = has_response ? response_json(*r.detail->response) : Json(nullptr);
  j["limited"] = r.detail && r.detail->limited;
  return dump(j);
}

std::string tunnels_json(const SessionView* view) {
  Json j;
  j["edge_code"] = view ? optional_json(view->edge_code) : Json(nullptr);
  j["connection"] = view ? state_name(view->state) : "none";
  j["session_id"] = view ? optional_json(view->session_id) : Json(nullptr);
  j["edge_addr"] = view && !view->edge_addr.empty() ? Json(view->edge_addr) : Json(nullptr);
  Json tunnels = Json::array();
  if (view) {
    for (const auto& t : view->tunnels) {
      Json item;
      item["tunnel_id"] = t.info.tunnel_id;
      item["protocol"] = t.info.protocol;
      item["public_url"] = t.info.public_url;
      item["local_target"] = t.info.local_target;
      item["auth_mode"] = t.info.auth_mode;
      item["speed_limit_bps"] = t.info.speed_limit_bps;
      item["suspended"] = t.info.suspended;
      item["open_connections"] = t.open_connections;
      item["bytes_in"] = t.bytes_in;
      item["bytes_out"] = t.bytes_out;
      tunnels.push_back(std::move(item));
    }
  }
  j["tunnels"] = std::move(tunnels);
  return dump(j);
}

// The message may hold quotes or invalid UTF-8: dump escapes the former and replaces the latter.
std::string error_json(const std::string& message) { return dump(Json{{"error", message}}); }

}  // namespace orvantis::inspector
