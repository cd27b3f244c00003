/*
 * Translates control messages to and from their wire form. encode writes the variant index and
 * lets std::visit choose the put overload for the fields; decode_control_message reads that index
 * and read_message picks the matching reader. Fields carry no names or tags, so each put and its
 * reader must handle the same fields in the same order. Errors collect in the Writer or Reader and
 * are turned into a result at the end.
 */
#include "proto/control.hpp"

namespace orvantis::proto {
namespace {

// The enumerator's number is the wire value, so renumbering the enum changes the format.
void put(Writer& w, TunnelProtocol protocol) { w.varint(static_cast<std::uint32_t>(protocol)); }
void put_string(Writer& w, const std::string& text) { w.string(text); }
void put_u16(Writer& w, std::uint16_t value) { w.varint(value); }

// Mirrored by read_request. An absent optional is the single byte 0, while preferred_port 8080 is
// 1 followed by the varint 0x90 0x3F.
void put(Writer& w, const TunnelRequest& r) {
  w.optional(r.tunnel_id, [&](const auto& v) { put_string(w, v); });
  put(w, r.protocol);
  w.string(r.local_target);
  w.optional(r.preferred_subdomain, [&](const auto& v) { put_string(w, v); });
  w.optional(r.preferred_port, [&](auto v) { put_u16(w, v); });
  w.optional(r.pin, [&](const auto& v) { put_string(w, v); });
}

// Mirrored by read_endpoint; a field added to one must be added at the same place in the other.
void put(Writer& w, const AssignedEndpoint& e) {
  w.string(e.tunnel_id);
  put(w, e.protocol);
  w.string(e.public_url);
  w.string(e.public_host);
  w.optional(e.public_port, [&](auto v) { put_u16(w, v); });
  w.string(e.local_target);
  w.varint(e.speed_limit_bps);
  w.boolean(e.is_free_tier);
  w.string(e.auth_mode);
}

void put(Writer& w, const ClientHello& m) {
  w.string(m.token);
  w.string(m.cli_version);
  w.string(m.os);
  // The element count goes first and the requests follow back to back, with no length of their
  // own.
  w.list(m.requests, [&](const auto& r) { put(w, r); });
}

void put(Writer& w, const Heartbeat& m) { w.varint(m.timestamp_ms); }
void put(Writer& w, const TunnelClose& m) { w.string(m.tunnel_id); }

void put(Writer& w, const ServerHello& m) {
  w.string(m.session_id);
  w.string(m.edge_code);
  w.list(m.endpoints, [&](const auto& e) { put(w, e); });
  // Varints carry no width, so the range is enforced on reading, where u16 rejects anything above
  // 65535.
  w.varint(m.heartbeat_interval_secs);
}

void put(Writer& w, const ServerReject& m) {
  w.varint(static_cast<std::uint32_t>(m.code));
  w.string(m.message);
}

void put(Writer& w, const HeartbeatAck& m) { w.varint(m.timestamp_ms); }

void put(Writer& w, const PolicyUpdate& m) {
  w.string(m.tunnel_id);
  w.varint(m.speed_limit_bps);
  w.boolean(m.suspended);
  w.optional(m.auth_mode, [&](const auto& v) { put_string(w, v); });
  w.optional(m.reason, [&](const auto& v) { put_string(w, v); });
}

void put(Writer& w, const DrainReconnect& m) { w.varint(m.retry_after_secs); }

// Udp is the highest index accepted, so a protocol added after it needs this bound raised.
TunnelProtocol read_protocol(Reader& r) {
  std::uint32_t index = r.variant_index();
  if (r.ok() && index > static_cast<std::uint32_t>(TunnelProtocol::Udp)) {
    r.fail(CodecErrorKind::InvalidValue);
  }
  return static_cast<TunnelProtocol>(r.ok() ? index : 0);
}

// Works like read_protocol with InternalError as the upper bound. A newer code from the peer
// rejects the whole message instead of mapping to a general one.
RejectCode read_reject_code(Reader& r) {
  std::uint32_t index = r.variant_index();
  if (r.ok() && index > static_cast<std::uint32_t>(RejectCode::InternalError)) {
    r.fail(CodecErrorKind::InvalidValue);
  }
  return static_cast<RejectCode>(r.ok() ? index : 0);
}

// Reads every field without checking in between: after a failure the remaining reads give empty
// values, and Reader::list drops the unfinished element.
TunnelRequest read_request(Reader& r) {
  TunnelRequest q;
  q.tunnel_id = r.optional([&] { return r.string(); });
  q.protocol = read_protocol(r);
  q.local_target = r.string();
  q.preferred_subdomain = r.optional([&] { return r.string(); });
  q.preferred_port = r.optional([&] { return r.u16(); });
  q.pin = r.optional([&] { return r.string(); });
  return q;
}

// Each read is its own statement because the order of the calls is the order of the bytes.
AssignedEndpoint read_endpoint(Reader& r) {
  AssignedEndpoint e;
  e.tunnel_id = r.string();
  e.protocol = read_protocol(r);
  e.public_url = r.string();
  e.public_host = r.string();
  e.public_port = r.optional([&] { return r.u16(); });
  e.local_target = r.string();
  e.speed_limit_bps = r.u64();
  e.is_free_tier = r.boolean();
  e.auth_mode = r.string();
  return e;
}

ControlMessage read_client_hello(Reader& r) {
  ClientHello m;
  m.token = r.string();
  m.cli_version = r.string();
  m.os = r.string();
  // The list stops at the first element that fails, so a false count cannot loop beyond the input.
  m.requests = r.list([&] { return read_request(r); });
  return m;
}

ControlMessage read_server_hello(Reader& r) {
  ServerHello m;
  m.session_id = r.string();
  m.edge_code = r.string();
  m.endpoints = r.list([&] { return read_endpoint(r); });
  m.heartbeat_interval_secs = r.u16();
  return m;
}

ControlMessage read_server_reject(Reader& r) {
  ServerReject m;
  m.code = read_reject_code(r);
  m.message = r.string();
  return m;
}

ControlMessage read_policy_update(Reader& r) {
  PolicyUpdate m;
  m.tunnel_id = r.string();
  m.speed_limit_bps = r.u64();
  m.suspended = r.boolean();
  m.auth_mode = r.optional([&] { return r.string(); });
  m.reason = r.optional([&] { return r.string(); });
  return m;
}

// The case numbers must match the positions in the ControlMessage variant, since encode writes
// message.index(). A new message type goes at the end of the variant and gets the next case here.
ControlMessage read_message(Reader& r, std::uint32_t index) {
  switch (index) {
    case 0: return read_client_hello(r);
    case 1: return Heartbeat{r.u64()};
    case 2: return TunnelClose{r.string()};
    case 3: return read_server_hello(r);
    case 4: return read_server_reject(r);
    case 5: return HeartbeatAck{r.u64()};
    case 6: return read_policy_update(r);
    case 7: return DrainReconnect{r.u16()};
  }
  // An unknown index sets the error, and the empty Heartbeat only satisfies the return type.
  r.fail(CodecErrorKind::InvalidValue);
  return Heartbeat{};
}

}  // namespace

std::string_view to_string(TunnelProtocol protocol) {
  switch (protocol) {
    case TunnelProtocol::Http: return "Http";
    case TunnelProtocol::Tcp: return "Tcp";
    case TunnelProtocol::Udp: return "Udp";
  }
  return "Unknown";
}

std::string_view to_string(RejectCode code) {
  switch (code) {
    case RejectCode::Unauthorized: return "Unauthorized";
    case RejectCode::PlanLimitExceeded: return "PlanLimitExceeded";
    case RejectCode::QuotaExceeded: return "QuotaExceeded";
    case RejectCode::RegionNotAllowed: return "RegionNotAllowed";
    case RejectCode::ProtocolNotAllowed: return "ProtocolNotAllowed";
    case RejectCode::SubdomainUnavailable: return "SubdomainUnavailable";
    case RejectCode::PortUnavailable: return "PortUnavailable";
    case RejectCode::Suspended: return "Suspended";
    case RejectCode::InternalError: return "InternalError";
  }
  return "Unknown";
}

// Heartbeat with timestamp 300 comes out as 0x01 0xAC 0x02: the index, then the varint. A string
// that is not valid UTF-8 in any field makes the result an error instead of bytes.
CodecResult<Bytes> encode(const ControlMessage& message) {
  Writer w;
  w.varint(message.index());
  std::visit([&](const auto& m) { put(w, m); }, message);
  return std::move(w).finish();
}

CodecResult<ControlMessage> decode_control_message(ByteSpan payload) {
  Reader r(payload);
  std::uint32_t index = r.variant_index();
  // Stops here so that a failed index, which reads as 0, is not taken for a ClientHello.
  if (!r.ok()) return *r.error();
  // The argument is evaluated first, so result sees any error met while reading the fields and
  // returns that in place of the message.
  return r.result(read_message(r, index));
}

}  // namespace orvantis::proto
