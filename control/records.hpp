#pragma once
// The Control Plane's records and the request bodies sent to it. Plain values;
// decoding lives in records.cpp so that the JSON library stays out of headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orvantis::control {

struct TunnelInfo {
  std::string id;
  std::string name;
  std::string protocol;
  std::optional<std::string> subdomain;
  std::optional<std::string> base_domain;
  std::string public_url;
  std::string public_host;
  std::optional<std::uint16_t> public_port;
  std::string local_target;
  std::string auth_mode;
  std::string status;
  std::string backend;
  bool operator==(const TunnelInfo&) const = default;
};

struct TunnelListPayload {
  std::vector<TunnelInfo> items;
  bool operator==(const TunnelListPayload&) const = default;
};

struct PangolinSiteInfo {
  std::string id;
  std::string name;
  std::int64_t pangolin_site_id = 0;
  std::string nice_id;
  std::string newt_id;
  bool online = false;
  std::optional<std::string> address;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::optional<std::string> last_synced_at;
  std::string created_at;
  bool operator==(const PangolinSiteInfo&) const = default;
};

struct PangolinStatus {
  std::string backend;
  bool enabled = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> wildcard_domain;
  std::optional<std::string> org_id;
  std::optional<PangolinSiteInfo> site;
  bool operator==(const PangolinStatus&) const = default;
};

struct PrivateResourceInfo {
  std::string id;
  std::string site_id;
  std::optional<std::int64_t> pangolin_resource_id;
  std::string name;
  std::string nice_id;
  std::string mode;
  std::string destination;
  std::optional<std::string> alias;
  std::string tcp_ports;
  std::string udp_ports;
  std::string status;
  std::string created_at;
  bool operator==(const PrivateResourceInfo&) const = default;
};

struct NewtTunnelSummary {
  std::string id;
  std::string name;
  std::string public_url;
  std::string local_target;
  std::string status;
  std::string auth_mode;
  bool operator==(const NewtTunnelSummary&) const = default;
};

// Holds newt's secret: keep it in memory only, never log or write it.
struct NewtGrant {
  std::string endpoint;
  std::string wildcard_domain;
  std::string site_id;
  std::int64_t pangolin_site_id = 0;
  std::string nice_id;
  std::string newt_id;
  std::string newt_secret;
  std::vector<NewtTunnelSummary> tunnels;
  std::uint64_t private_resources_count = 0;
  bool operator==(const NewtGrant&) const = default;
};

struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t expires_in_secs = 0;
  bool operator==(const DeviceStartResponse&) const = default;
};

struct DevicePollResponse {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> email;
  bool operator==(const DevicePollResponse&) const = default;
};

// Body of POST /api/v1/tunnels; values as the caller means them (already trimmed).
struct TunnelCreateRequest {
  std::string name;
  std::optional<std::string> subdomain;
  std::string local_target;
  std::optional<std::string> pin;
};

// Body of POST /api/v1/private-resources.
struct PrivateResourceRequest {
  std::string name;
  std::string mode;
  std::string destination;
  std::optional<std::string> alias;
  std::optional<std::string> tcp_ports;
  std::optional<std::string> udp_ports;
};

// Decodes one record from JSON text (the whole text must be one JSON value).
// Errors carry the JSON reader's message, naming the member at fault.
template <class T>
Result<T> decode_record(std::string_view json_text);

// JSON text of the request bodies; every key is present, absent values are null.
std::string tunnel_create_body(const TunnelCreateRequest& request);
std::string private_resource_body(const PrivateResourceRequest& request);

}  // namespace orvantis::control
