/*
 * Defines the messages as plain value types gathered in one variant, with encode and
 * decode_control_message converting between that variant and payload bytes. TunnelRequest and
 * AssignedEndpoint are not messages themselves but list elements inside ClientHello and
 * ServerHello. The RecordCodec specialization at the end ties the variant to the generic decoder
 * lookup. Adding or moving a field here has no effect on the wire until the writer and reader are
 * changed together.
 */
#pragma once
// Records of the control stream: one ControlMessage per frame. The variant
// order of ControlMessage is the wire index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/codec.hpp"

namespace orvantis::proto {

// The numbers are sent on the wire, so existing ones must stay fixed. The decoder accepts up to
// Udp.
enum class TunnelProtocol : std::uint32_t { Http = 0, Tcp = 1, Udp = 2 };

// Also sent by number, with InternalError as the decoder's upper limit; append new codes and raise
// that limit with them.
enum class RejectCode : std::uint32_t {
  Unauthorized = 0,
  PlanLimitExceeded = 1,
  QuotaExceeded = 2,
  RegionNotAllowed = 3,
  ProtocolNotAllowed = 4,
  SubdomainUnavailable = 5,
  PortUnavailable = 6,
  Suspended = 7,
  InternalError = 8,
};

// Variant names; also the debug text used in messages.
std::string_view to_string(TunnelProtocol protocol);
std::string_view to_string(RejectCode code);

// The optional fields may be left out, and absence is encoded separately from an empty string: a
// missing pin is one 0 byte, an empty one is 1 followed by length 0.
struct TunnelRequest {
  std::optional<std::string> tunnel_id;
  TunnelProtocol protocol = TunnelProtocol::Http;
  std::string local_target;
  std::optional<std::string> preferred_subdomain;
  std::optional<std::uint16_t> preferred_port;
  std::optional<std::string> pin;
  bool operator==(const TunnelRequest&) const = default;
};

// The public_port is absent when the sender gives none, which differs on the wire from port 0.
// Strings such as auth_mode are decoded as free text, with no check against known values.
struct AssignedEndpoint {
  std::string tunnel_id;
  TunnelProtocol protocol = TunnelProtocol::Http;
  std::string public_url;
  std::string public_host;
  std::optional<std::uint16_t> public_port;
  std::string local_target;
  std::uint64_t speed_limit_bps = 0;
  bool is_free_tier = false;
  std::string auth_mode;
  bool operator==(const AssignedEndpoint&) const = default;
};

struct ClientHello {
  // A secret, sent as it is in the payload and redacted in debug text.
  std::string token;
  std::string cli_version;
  std::string os;
  std::vector<TunnelRequest> requests;
  bool operator==(const ClientHello&) const = default;
};

struct Heartbeat {
  // Travels as a 64-bit varint, so small values take fewer bytes.
  std::uint64_t timestamp_ms = 0;
  bool operator==(const Heartbeat&) const = default;
};

struct TunnelClose {
  std::string tunnel_id;
  bool operator==(const TunnelClose&) const = default;
};

struct ServerHello {
  std::string session_id;
  std::string edge_code;
  std::vector<AssignedEndpoint> endpoints;
  // In seconds, at most 65535. The decoder lets 0 through, so a user of the value has to allow for
  // it.
  std::uint16_t heartbeat_interval_secs = 0;
  bool operator==(const ServerHello&) const = default;
};

struct ServerReject {
  // The default is just the zero enumerator; a decoded message replaces it with the code received.
  RejectCode code = RejectCode::Unauthorized;
  std::string message;
  bool operator==(const ServerReject&) const = default;
};

struct HeartbeatAck {
  std::uint64_t timestamp_ms = 0;
  bool operator==(const HeartbeatAck&) const = default;
};

// The limit and the suspended flag are present in every update, while auth_mode and reason can be
// absent, which a receiver can tell apart from an empty string.
struct PolicyUpdate {
  std::string tunnel_id;
  std::uint64_t speed_limit_bps = 0;
  bool suspended = false;
  std::optional<std::string> auth_mode;
  std::optional<std::string> reason;
  bool operator==(const PolicyUpdate&) const = default;
};

struct DrainReconnect {
  std::uint16_t retry_after_secs = 0;
  bool operator==(const DrainReconnect&) const = default;
};

using ControlMessage = std::variant<ClientHello, Heartbeat, TunnelClose, ServerHello, ServerReject, HeartbeatAck,
                                    PolicyUpdate, DrainReconnect>;

// Fails with EncoderFailure if a string field is not valid UTF-8.
CodecResult<Bytes> encode(const ControlMessage& message);
// Yields the first error met, and no partly filled message. Strings are copied out, so the payload
// need not outlive the result.
CodecResult<ControlMessage> decode_control_message(ByteSpan payload);

// Variant name of the message, e.g. "ServerHello".
std::string_view variant_name(const ControlMessage& message);
// Debug form for log lines: ServerReject { code: QuotaExceeded, message: "..." }.
// Secrets (the token, visitor PINs) are shown as <redacted>.
std::string debug_string(const ControlMessage& message);
std::string debug_string(const TunnelRequest& request);
std::string debug_string(const AssignedEndpoint& endpoint);

// Lets generic frame-reading code find this decoder from the type alone. It must be visible before
// RecordCodec<ControlMessage> is first used, because the primary template is only declared.
template <>
struct RecordCodec<ControlMessage> {
  static CodecResult<ControlMessage> decode(ByteSpan payload) { return decode_control_message(payload); }
};

}  // namespace orvantis::proto
