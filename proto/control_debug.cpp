// Debug forms of the control records, for log lines.
#include "proto/control.hpp"
#include "proto/debug_text.hpp"

namespace orvantis::proto {
namespace {

using debug_text::option;
using debug_text::quoted;
using debug_text::Record;

// Log lines must never carry credentials, whoever sent the message.
const std::string kRedacted = "<redacted>";

// These helpers are single, non-overloaded functions, so option() can take them by name as its
// Show argument; a second overload would make the bare name ambiguous there.
std::string text(const std::string& value) { return quoted(value); }
// Narrower unsigned fields widen to 64 bits without loss, so one function can show a port as well
// as a timestamp.
std::string number(std::uint64_t value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }
// Ignores its argument but keeps the Show signature, so option() still tells a given value,
// Some(<redacted>), from a missing one, None.
std::string redacted(const std::string&) { return kRedacted; }

// The token text comes from the constant and not from the message, so an empty token looks the
// same as a set one. The requests print through debug_string(TunnelRequest), which hides the pin
// in turn.
std::string fields(const ClientHello& m) {
  return Record("ClientHello")
      .field("token", kRedacted)
      .field("cli_version", text(m.cli_version))
      .field("os", text(m.os))
      .field("requests", debug_text::list(m.requests, [](const auto& r) { return debug_string(r); }))
      .finish();
}

std::string fields(const Heartbeat& m) {
  return Record("Heartbeat").field("timestamp_ms", number(m.timestamp_ms)).finish();
}

std::string fields(const TunnelClose& m) {
  return Record("TunnelClose").field("tunnel_id", text(m.tunnel_id)).finish();
}

std::string fields(const ServerHello& m) {
  return Record("ServerHello")
      .field("session_id", text(m.session_id))
      .field("edge_code", text(m.edge_code))
      .field("endpoints", debug_text::list(m.endpoints, [](const auto& e) { return debug_string(e); }))
      .field("heartbeat_interval_secs", number(m.heartbeat_interval_secs))
      .finish();
}

std::string fields(const ServerReject& m) {
  return Record("ServerReject")
      .field("code", std::string(to_string(m.code)))
      .field("message", text(m.message))
      .finish();
}

std::string fields(const HeartbeatAck& m) {
  return Record("HeartbeatAck").field("timestamp_ms", number(m.timestamp_ms)).finish();
}

// The optional fields keep absent apart from empty: an unset reason prints None, an empty one
// prints Some("").
std::string fields(const PolicyUpdate& m) {
  return Record("PolicyUpdate")
      .field("tunnel_id", text(m.tunnel_id))
      .field("speed_limit_bps", number(m.speed_limit_bps))
      .field("suspended", flag(m.suspended))
      .field("auth_mode", option(m.auth_mode, text))
      .field("reason", option(m.reason, text))
      .finish();
}

std::string fields(const DrainReconnect& m) {
  return Record("DrainReconnect").field("retry_after_secs", number(m.retry_after_secs)).finish();
}

}  // namespace

std::string debug_string(const TunnelRequest& r) {
  return Record("TunnelRequest")
      .field("tunnel_id", option(r.tunnel_id, text))
      .field("protocol", std::string(to_string(r.protocol)))
      .field("local_target", text(r.local_target))
      .field("preferred_subdomain", option(r.preferred_subdomain, text))
      .field("preferred_port", option(r.preferred_port, number))
      .field("pin", option(r.pin, redacted))
      .finish();
}

std::string debug_string(const AssignedEndpoint& e) {
  return Record("AssignedEndpoint")
      .field("tunnel_id", text(e.tunnel_id))
      .field("protocol", std::string(to_string(e.protocol)))
      .field("public_url", text(e.public_url))
      .field("public_host", text(e.public_host))
      .field("public_port", option(e.public_port, number))
      .field("local_target", text(e.local_target))
      .field("speed_limit_bps", number(e.speed_limit_bps))
      .field("is_free_tier", flag(e.is_free_tier))
      .field("auth_mode", text(e.auth_mode))
      .finish();
}

// std::visit passes on the alternative held and overload resolution picks its fields() function,
// so a new alternative needs an overload above before this compiles.
std::string debug_string(const ControlMessage& message) {
  return std::visit([](const auto& m) { return fields(m); }, message);
}

std::string_view variant_name(const ControlMessage& message) {
  // Looked up by message.index(), so the names must stand in the order of the ControlMessage
  // alternatives: index 2 gives TunnelClose. The compiler checks neither order nor count here,
  // unlike the visit in debug_string, and an alternative without a name would be read past the
  // end.
  static constexpr std::string_view kNames[] = {"ClientHello",  "Heartbeat",    "TunnelClose",  "ServerHello",
                                                "ServerReject", "HeartbeatAck", "PolicyUpdate", "DrainReconnect"};
  return kNames[message.index()];
}

}  // namespace orvantis::proto
