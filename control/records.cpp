/*
 * Turns JSON text into records, and request structs into JSON text. Decoding parses the text and
 * then picks the read overload for the target type; record overloads walk their members through a
 * Members object, which calls read again for each value, so nested records and arrays recurse down
 * to the scalar overloads. Failures travel back as an optional Error, empty on success, and the
 * path argument grows on the way down so that a message can name a member such as tunnels[2].name.
 * Keys that no overload asks for are ignored.
 */
#include "control/records.hpp"

#include <limits>

#include "control/json_read.hpp"
#include "platform/text.hpp"

namespace orvantis::control {
namespace {

using json = nlohmann::json;
using Failure = std::optional<Error>;

// The kind of a value as messages name it; string contents are left out on
// purpose, a misplaced member could be a secret.
std::string describe(const json& v) {
  // The parser stores a non-negative integer as number_unsigned and a negative one as
  // number_integer, so 7 and -7 take different cases; reading each with its own type keeps the
  // full range.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    // dump prints the number in JSON form, 1.5 as 1.5, where std::to_string would give 1.500000.
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

// An empty path means the outermost value, which has no key to name.
std::string for_key(const std::string& path) { return path.empty() ? "" : " for key `" + path + "`"; }

// For a value of the wrong kind, such as a string where a number belongs; invalid_value is for the
// right kind outside its range.
Error invalid_type(const json& v, std::string_view expected, const std::string& path) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected) + for_key(path));
}

// Example: 70000 for public_port gives "invalid value: integer `70000`, expected u16 for key
// `public_port`".
Error invalid_value(const json& v, std::string_view expected, const std::string& path) {
  return Error("invalid value: " + describe(v) + ", expected " + std::string(expected) + for_key(path));
}

// Any JSON integer as a signed value of at most 64 bits, or nothing.
std::optional<std::int64_t> as_signed(const json& v) {
  // Callers have already checked is_number_integer, which is true for both storage kinds; on a
  // string the get below would throw.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it yields
    // nothing and the caller reports an invalid value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// Contract of the scalar overloads: an empty result means `out` was set, and on failure it is left
// unchanged. Nothing is converted, so the number 5 is not accepted as a string.
Failure read(const json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return invalid_type(v, "a string", path);
  out = v.get<std::string>();
  return std::nullopt;
}

// Strict as well: 0, 1 and "true" are rejected.
Failure read(const json& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean", path);
  out = v.get<bool>();
  return std::nullopt;
}

// A number written as 3.0 is stored as floating point and fails the type check, although its value
// is whole.
Failure read(const json& v, std::int64_t& out, const std::string& path) {
  if (!v.is_number_integer()) return invalid_type(v, "i64", path);
  auto s = as_signed(v);
  if (!s) return invalid_value(v, "i64", path);
  out = *s;
  return std::nullopt;
}

Failure read(const json& v, std::uint64_t& out, const std::string& path) {
  if (!v.is_number_integer()) return invalid_type(v, "u64", path);
  // Read directly and not through as_signed, which would refuse the upper half of the u64 range.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return std::nullopt;
  }
  // Signed storage alone does not prove a negative value, since a json built in code may hold a
  // positive signed integer; only the sign decides.
  const auto s = v.get<std::int64_t>();
  if (s < 0) return invalid_value(v, "u64", path);
  out = static_cast<std::uint64_t>(s);
  return std::nullopt;
}

Failure read(const json& v, std::uint16_t& out, const std::string& path) {
  if (!v.is_number_integer()) return invalid_type(v, "u16", path);
  auto s = as_signed(v);
  // The range is tested before the narrowing cast, which would otherwise wrap 65536 to 0.
  if (!s || *s < 0 || *s > 65535) return invalid_value(v, "u16", path);
  out = static_cast<std::uint16_t>(*s);
  return std::nullopt;
}

// The templates below call read on these types, and argument-dependent lookup does not search an
// unnamed namespace, so the overloads must be declared first. A further record used as an array
// element or a nested member needs a declaration here too.
Failure read(const json& v, TunnelInfo& out, const std::string& path);
Failure read(const json& v, PangolinSiteInfo& out, const std::string& path);
Failure read(const json& v, NewtTunnelSummary& out, const std::string& path);

// Stops at the first bad element and may leave the earlier ones in `out`; decode_json discards the
// whole record in that case.
template <class T>
Failure read(const json& v, std::vector<T>& out, const std::string& path) {
  if (!v.is_array()) return invalid_type(v, "an array", path);
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A fresh item per element, so a member missing from one element gets its default and not the
    // previous element's value.
    T item{};
    if (auto f = read(v[i], item, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// Reads the members of one object; the first failure sticks and later reads do nothing.
class Members {
 public:
  // Keeps references only: the object and the path must outlive this helper, which each record
  // overload creates as a local.
  Members(const json& object, const std::string& path) : object_(object), path_(path) {}

  template <class T>
  void required(const char* key, T& out) {
    // With several faults in one object, the order of the calls therefore decides which one is
    // reported.
    if (failure) return;
    const json* v = find(key);
    if (v == nullptr) {
      // Example: a site without a name gives "missing field `name` in `site`". A null is not
      // missing; it goes to read and fails there as a wrong type.
      failure = Error("missing field `" + std::string(key) + "`" + (path_.empty() ? "" : " in `" + path_ + "`"));
      return;
    }
    failure = read(*v, out, child(key));
  }

  // Absent or null: no value.
  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    if (failure) return;
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    T value{};
    failure = read(*v, value, child(key));
    // Assigned only after the whole value decoded, so a half-read record never appears as present.
    if (!failure) out = std::move(value);
  }

  // Absent: `out` keeps its default. Present (null included): must have the type.
  template <class T>
  void defaulted(const char* key, T& out) {
    if (failure) return;
    if (const json* v = find(key)) failure = read(*v, out, child(key));
  }

  // Empty while all reads so far succeeded; each record overload returns it as its own result.
  Failure failure;

 private:
  // The pointer refers into the object and is valid only as long as that is. Null means the key is
  // absent, which differs from a JSON null.
  const json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // Inside `site` the key `name` becomes `site.name`; at the top level the key stands alone.
  std::string child(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const json& object_;
  const std::string& path_;
};

// The object check comes first, here and in the other record overloads: find on a non-object finds
// nothing, so the message would otherwise speak of a missing field instead of a wrong type.
Failure read(const json& v, TunnelInfo& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct TunnelInfo", path);
  Members m(v, path);
  m.required("id", out.id);
  m.required("name", out.name);
  m.required("protocol", out.protocol);
  m.optional("subdomain", out.subdomain);
  m.optional("base_domain", out.base_domain);
  m.required("public_url", out.public_url);
  m.defaulted("public_host", out.public_host);
  m.optional("public_port", out.public_port);
  m.required("local_target", out.local_target);
  m.defaulted("auth_mode", out.auth_mode);
  m.defaulted("status", out.status);
  m.defaulted("backend", out.backend);
  return m.failure;
}

// An object without "items" is an empty list, while a bare array is a type error.
Failure read(const json& v, TunnelListPayload& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct TunnelListPayload", path);
  Members m(v, path);
  m.defaulted("items", out.items);
  return m.failure;
}

// Absent members read by defaulted keep the struct's initial values: offline, zero byte counts and
// an empty creation time.
Failure read(const json& v, PangolinSiteInfo& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct PangolinSiteInfo", path);
  Members m(v, path);
  m.required("id", out.id);
  m.required("name", out.name);
  m.required("pangolin_site_id", out.pangolin_site_id);
  m.required("nice_id", out.nice_id);
  m.required("newt_id", out.newt_id);
  m.defaulted("online", out.online);
  m.optional("address", out.address);
  m.defaulted("bytes_in", out.bytes_in);
  m.defaulted("bytes_out", out.bytes_out);
  m.optional("last_synced_at", out.last_synced_at);
  m.defaulted("created_at", out.created_at);
  return m.failure;
}

// A null or absent site is accepted, but a present one must be complete: without its id the whole
// status fails.
Failure read(const json& v, PangolinStatus& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct PangolinStatus", path);
  Members m(v, path);
  m.required("backend", out.backend);
  m.required("enabled", out.enabled);
  m.optional("endpoint", out.endpoint);
  m.optional("wildcard_domain", out.wildcard_domain);
  m.optional("org_id", out.org_id);
  m.optional("site", out.site);
  return m.failure;
}

// The alias may be null, whereas the port lists may only be left out; a null there is a type
// error.
Failure read(const json& v, PrivateResourceInfo& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct PrivateResourceInfo", path);
  Members m(v, path);
  m.required("id", out.id);
  m.required("site_id", out.site_id);
  m.optional("pangolin_resource_id", out.pangolin_resource_id);
  m.required("name", out.name);
  m.required("nice_id", out.nice_id);
  m.required("mode", out.mode);
  m.required("destination", out.destination);
  m.optional("alias", out.alias);
  m.defaulted("tcp_ports", out.tcp_ports);
  m.defaulted("udp_ports", out.udp_ports);
  m.defaulted("status", out.status);
  m.defaulted("created_at", out.created_at);
  return m.failure;
}

// Every member is required, unlike in TunnelInfo, where status and auth_mode may be absent.
Failure read(const json& v, NewtTunnelSummary& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct NewtTunnelSummary", path);
  Members m(v, path);
  m.required("id", out.id);
  m.required("name", out.name);
  m.required("public_url", out.public_url);
  m.required("local_target", out.local_target);
  m.required("status", out.status);
  m.required("auth_mode", out.auth_mode);
  return m.failure;
}

// Absent tunnels give an empty list and an absent count gives 0. One bad tunnel fails the whole
// grant.
Failure read(const json& v, NewtGrant& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct NewtGrant", path);
  Members m(v, path);
  m.required("endpoint", out.endpoint);
  m.required("wildcard_domain", out.wildcard_domain);
  m.required("site_id", out.site_id);
  m.required("pangolin_site_id", out.pangolin_site_id);
  m.required("nice_id", out.nice_id);
  m.required("newt_id", out.newt_id);
  m.required("newt_secret", out.newt_secret);
  m.defaulted("tunnels", out.tunnels);
  m.defaulted("private_resources_count", out.private_resources_count);
  return m.failure;
}

// The lifetime is unsigned, so -1 is refused here and poll_deadline never has to deal with a
// negative one.
Failure read(const json& v, DeviceStartResponse& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct DeviceStartResponse", path);
  Members m(v, path);
  m.required("device_code", out.device_code);
  m.required("user_code", out.user_code);
  m.required("verification_url", out.verification_url);
  m.required("expires_in_secs", out.expires_in_secs);
  return m.failure;
}

// Only the status is required. The token is optional at this level, and device_login insists on it
// once the status is "approved".
Failure read(const json& v, DevicePollResponse& out, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct DevicePollResponse", path);
  Members m(v, path);
  m.required("status", out.status);
  m.optional("token", out.token);
  m.optional("email", out.email);
  return m.failure;
}

using Body = nlohmann::ordered_json;

// Tests presence only: an empty string is sent as "", whereas tunnel_create_body turns empty
// values into null.
Body string_or_null(const std::optional<std::string>& value) { return value ? Body(*value) : Body(nullptr); }

// Text typed by the user may hold invalid UTF-8; replace it rather than fail.
std::string dump(const Body& body) { return body.dump(-1, ' ', false, Body::error_handler_t::replace); }

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  // Runs ahead of the parser, so text nested too deeply is refused before a value is built from
  // it.
  if (auto fault = text::json_nesting_fault(text)) return Error(std::move(*fault));
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag, keep its text.
    std::string what = e.what();
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string::npos)
      what.erase(0, end + 2);
    return Error(std::move(what));
  }
}

// Starts with an empty path and a value-initialised record, which supplies the defaults. On
// failure the partly filled record is dropped.
template <class T>
Result<T> decode_json(const nlohmann::json& value) {
  T out{};
  if (auto failure = read(value, out, std::string())) return std::move(*failure);
  return out;
}

// Does not unwrap a "data" member; a caller with a wrapped reply has to use parse_json,
// unwrap_data and decode_json in turn.
template <class T>
Result<T> decode_record(std::string_view json_text) {
  auto value = parse_json(json_text);
  if (!value) return std::move(value).error();
  return decode_json<T>(*value);
}

json unwrap_data(json value) {
  if (value.is_object()) {
    // Removes one layer: {"data": [1]} becomes [1], and {"data": null} becomes null, not the outer
    // object. Moving out is possible because the value was taken by copy or move.
    if (auto it = value.find("data"); it != value.end()) return std::move(*it);
  }
  return value;
}

std::string tunnel_create_body(const TunnelCreateRequest& request) {
  // An empty pin or subdomain counts as not given. has_pin drives both auth_mode and auth_secret,
  // so the mode and its secret are set together or are both null.
  const bool has_pin = request.pin && !request.pin->empty();
  const bool has_subdomain = request.subdomain && !request.subdomain->empty();
  // Body is an ordered_json, so the keys go out in the order of these assignments.
  Body body;
  body["name"] = request.name;
  body["protocol"] = "http";
  body["subdomain"] = has_subdomain ? Body(*request.subdomain) : Body(nullptr);
  body["local_target"] = request.local_target;
  body["auth_mode"] = has_pin ? Body("pin") : Body(nullptr);
  body["auth_secret"] = has_pin ? Body(*request.pin) : Body(nullptr);
  return dump(body);
}

std::string private_resource_body(const PrivateResourceRequest& request) {
  Body body;
  body["name"] = request.name;
  body["mode"] = request.mode;
  body["destination"] = request.destination;
  body["alias"] = string_or_null(request.alias);
  body["tcp_ports"] = string_or_null(request.tcp_ports);
  body["udp_ports"] = string_or_null(request.udp_ports);
  return dump(body);
}

// The decoding templates are defined only in this source file, so each record type used elsewhere
// needs its instantiation in the list below; without it the program fails to link.
#define ORV_RECORD(T)                                       \
  template Result<T> decode_json<T>(const nlohmann::json&); \
  template Result<T> decode_record<T>(std::string_view);
ORV_RECORD(TunnelInfo)
ORV_RECORD(TunnelListPayload)
ORV_RECORD(PangolinSiteInfo)
ORV_RECORD(PangolinStatus)
ORV_RECORD(PrivateResourceInfo)
ORV_RECORD(NewtTunnelSummary)
ORV_RECORD(NewtGrant)
ORV_RECORD(DeviceStartResponse)
ORV_RECORD(DevicePollResponse)
#undef ORV_RECORD

}  // namespace orvantis::control
