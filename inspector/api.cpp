#include "inspector/api.hpp"

#include <nlohmann/json.hpp>

namespace orvantis::inspector {
namespace {

// ordered_json keeps the fields in the record's order.
nlohmann::ordered_json to_json(const InspectorRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["tunnel_id"] = r.tunnel_id;
  j["timestamp"] = r.timestamp;
  j["method"] = r.method;
  j["path"] = r.path;
  j["host"] = r.host ? nlohmann::ordered_json(*r.host) : nlohmann::ordered_json(nullptr);
  j["status"] = r.status;
  j["duration_ms"] = r.duration_ms;
  j["req_bytes"] = r.req_bytes;
  j["resp_bytes"] = r.resp_bytes;
  j["peer_ip"] = r.peer_ip;
  return j;
}

}  // namespace

std::string requests_json(const std::vector<InspectorRecord>& records) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& r : records) items.push_back(to_json(r));
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  body["total"] = records.size();
  // Strings from the Edge are not checked for UTF-8; replacing bad bytes
  // keeps one odd record from breaking the whole list.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvantis::inspector
