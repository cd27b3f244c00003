/*
 * Reads the TOML project file into a ProjectConfig and turns its entries into tunnel requests and
 * a map of origins. load_project_config finds the folder and calls parse_project_config, which
 * reads the top-level keys, then each `[[tunnels]]` table, and collects unknown keys with a
 * suggested spelling instead of failing on them. project_tunnel_requests and project_origins later
 * walk the same entries, and both go through entry_target, so the local target text in a request
 * agrees with the one used in the origin keys. Relative paths are resolved against the project
 * folder throughout.
 */
#include "config/project.hpp"

#include <algorithm>

#include <system_error>

#include "config/toml_util.hpp"
#include "net/proxy.hpp"
#include "platform/text.hpp"
#include "platform/path_text.hpp"

namespace orvantis::config {
namespace {

// Moves a good result into `out`, or its error into `error`, and reports which. Callers chain it
// with && or ||, so reading stops at the first failure and `error` holds that one; `out` is
// untouched on failure.
template <class T>
bool take(Result<T> result, T& out, Error& error) {
  if (!result) {
    error = std::move(result).error();
    return false;
  }
  out = std::move(*result);
  return true;
}

namespace fs = std::filesystem;

// Value parsers do not know which key they serve, so the key is put in front of their message
// here.
Error keyed(std::string_view key, const Error& error) { return Error(std::string(key) + ": " + error.message()); }

// A string key read through `parse` into `out`; absent leaves `out` as it is.
template <class Out, class Parse>
Status read_value(const toml::table& t, std::string_view key, Out& out, Parse parse) {
  // Two layers are tested: the Result fails when the key cannot be read as a string, and the
  // optional inside it is empty when the key is absent.
  auto text = detail::optional_string(t, key);
  if (!text) return std::move(text).error();
  if (!*text) return Status{};
  auto value = parse(**text);
  if (!value) return keyed(key, value.error());
  out = std::move(*value);
  return Status{};
}

// A string or an array of strings, each item read through `parse`.
template <class Item, class Parse>
Status read_list(const toml::table& t, std::string_view key, std::vector<Item>& out, Parse parse) {
  auto items = detail::string_list(t, key);
  if (!items) return std::move(items).error();
  for (const std::string& text : *items) {
    auto item = parse(text);
    if (!item) return keyed(key, item.error());
    // Items are appended as they are read, so `out` may hold the earlier ones when a later item
    // fails. parse_origin_options then returns the error and drops the whole object.
    out.push_back(std::move(*item));
  }
  return Status{};
}

Status read_flag(const toml::table& t, std::string_view key, bool& out) {
  auto value = detail::optional_bool(t, key);
  if (!value) return std::move(value).error();
  // Unlike read_value, an absent key overwrites `out`, with false.
  out = value->value_or(false);
  return Status{};
}

// A whole number of 1 to 1000000.
Status read_count(const toml::table& t, std::string_view key, std::optional<std::uint32_t>& out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return Status{};
  if (!node->is_integer()) return Error("invalid type for key `" + std::string(key) + "`: expected an integer");
  // The integer goes back to text so that parse_conn_limit alone decides the range. The
  // dereference is valid because is_integer was tested above.
  auto count = parse_conn_limit(std::to_string(*node->value<std::int64_t>()));
  if (!count) return keyed(key, count.error());
  out = *count;
  return Status{};
}

// Each reader writes straight into `o` and returns only a Status. A new option needs a line here
// and its name in entry_keys, or it would take effect and still be reported as ignored.
Result<OriginOptions> parse_origin_options(const toml::table& t, const fs::path& folder) {
  OriginOptions o;
  auto ca_file = [&folder](std::string_view text) { return parse_file_path(text, folder); };
  // A braced list is evaluated from left to right, so results stand in the order written. All
  // readers run even after a failure, and the loop below returns the first error in this order,
  // not in the order of the file.
  const Status results[] = {
      read_value(t, "host_header", o.host_header, parse_host_header),
      read_value(t, "origin_ca", o.tls.ca_file, ca_file),
      read_value(t, "origin_server_name", o.tls.server_name, parse_server_name),
      read_flag(t, "origin_insecure", o.tls.insecure),
      read_list(t, "request_header_add", o.request_header_add, parse_header_line),
      read_list(t, "request_header_remove", o.request_header_remove, parse_header_name),
      read_list(t, "response_header_add", o.response_header_add, parse_header_line),
      read_list(t, "response_header_remove", o.response_header_remove, parse_header_name),
      read_flag(t, "forwarded_headers", o.forwarded_headers),
      read_value(t, "proxy_protocol", o.proxy_protocol, parse_proxy_protocol),
      read_flag(t, "file_listing", o.file_listing),
      read_list(t, "basic_auth", o.access.basic_auth, parse_basic_auth),
      read_list(t, "allow_cidr", o.access.allow_cidr, parse_cidr),
      read_list(t, "deny_cidr", o.access.deny_cidr, parse_cidr),
      read_count(t, "max_conns_per_ip", o.access.max_conns_per_ip),
      read_value(t, "rate_limit", o.access.rate_limit, parse_rate_limit),
      read_value(t, "oidc_issuer", o.oidc.issuer, parse_oidc_issuer),
      read_value(t, "oidc_client_id", o.oidc.client_id, parse_oidc_client_id),
      read_value(t, "oidc_client_secret_file", o.oidc.client_secret_file, ca_file),
      read_list(t, "oidc_allow_email", o.oidc.allow_email, parse_email_pattern),
      read_value(t, "oidc_scopes", o.oidc.scopes, parse_oidc_scopes),
  };
  for (const Status& result : results)
    if (!result) return result.error();
  return o;
}

Result<TunnelConfigEntry> parse_entry(const toml::table& t, const fs::path& folder) {
  TunnelConfigEntry e;
  Error error;
  // Two names for one setting: either may be used, but both together are refused even if their
  // values are equal.
  if (t.contains("public_port") && t.contains("preferred_port")) return Error("duplicate field `public_port`");
  // With neither key present this picks "public_port", which then simply reads as absent.
  const char* port_key = t.contains("preferred_port") ? "preferred_port" : "public_port";
  // && stops at the first failure, so the basic fields are checked before the origin options, and
  // an entry with a bad protocol type reports that first.
  const bool ok = take(detail::optional_string(t, "name"), e.name, error) &&
                  take(detail::required_string(t, "protocol"), e.protocol, error) &&
                  take(detail::optional_string(t, "local_host"), e.local_host, error) &&
                  take(detail::optional_u16(t, "local_port"), e.local_port, error) &&
                  take(detail::optional_string(t, "local_target"), e.local_target, error) &&
                  take(detail::optional_string(t, "subdomain"), e.subdomain, error) &&
                  take(detail::optional_u16(t, port_key), e.public_port, error) &&
                  take(detail::optional_string(t, "pin"), e.pin, error) &&
                  take(detail::optional_string(t, "tunnel_id"), e.tunnel_id, error) &&
                  take(parse_origin_options(t, folder), e.origin, error);
  if (!ok) return error;
  return e;
}

// Every key the readers take (`proxy`: the proxy setting's), for the ignored-key report.
const std::vector<std::string_view>& top_keys() {
  // The views point at string literals and the vector is built once, so the returned reference
  // stays valid for the whole run.
  static const std::vector<std::string_view> keys = {"region", "edge_addr", "inspect_port", "tunnels", "proxy"};
  return keys;
}

const std::vector<std::string_view>& entry_keys() {
  static const std::vector<std::string_view> keys = {"name",
                                                     "protocol",
                                                     "local_host",
                                                     "local_port",
                                                     "local_target",
                                                     "subdomain",
                                                     "public_port",
                                                     "preferred_port",
                                                     "pin",
                                                     "tunnel_id",
                                                     "host_header",
                                                     "origin_ca",
                                                     "origin_server_name",
                                                     "origin_insecure",
                                                     "request_header_add",
                                                     "request_header_remove",
                                                     "response_header_add",
                                                     "response_header_remove",
                                                     "forwarded_headers",
                                                     "proxy_protocol",
                                                     "file_listing",
                                                     "basic_auth",
                                                     "allow_cidr",
                                                     "deny_cidr",
                                                     "max_conns_per_ip",
                                                     "rate_limit",
                                                     "oidc_issuer",
                                                     "oidc_client_id",
                                                     "oidc_client_secret_file",
                                                     "oidc_allow_email",
                                                     "oidc_scopes"};
  return keys;
}

// The keys of `t` that are not in `known`, in the file's order.
void add_ignored(const toml::table& t, const std::vector<std::string_view>& known, std::optional<std::size_t> entry,
                 std::vector<IgnoredKey>& out) {
  // Pointers avoid copying the keys; they point into `t`, which outlives this call.
  std::vector<const toml::key*> unknown;
  for (const auto& [key, value] : t)
    if (std::find(known.begin(), known.end(), key.str()) == known.end()) unknown.push_back(&key);
  std::sort(unknown.begin(), unknown.end(), [](const toml::key* a, const toml::key* b) {
    const auto& pa = a->source().begin;
    const auto& pb = b->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  for (const toml::key* key : unknown) out.push_back({entry, std::string(key->str()), closest_key(key->str(), known)});
}

// Optimal string alignment distance, ignoring ASCII case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::string x = text::ascii_lower(a), y = text::ascii_lower(b);
  std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
  // Against an empty string, i characters take i deletions, and in the next loop j characters take
  // j insertions.
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      // The three choices are to delete, insert, or keep or replace one character.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped count as one edit: "regoin" against "region" gives 1, where
      // replacing both letters would give 2. The guard on i and j keeps the index - 2 reads inside
      // the table.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[x.size()][y.size()];
}

// Starts with the quote that closes the user's text, so it must directly follow the quoted value
// in a message.
const char* const kHostPortHint = "' (yêu cầu định dạng host:port, ví dụ '127.0.0.1:3000')";

}  // namespace

// `folder` is stored in the result because entry_target needs it later for relative targets. A
// file with no "tunnels" key is valid here; load_project_config is the one that refuses an empty
// list.
Result<ProjectConfig> parse_project_config(const std::string& text, const fs::path& folder) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::move(parsed).error();
  const toml::table& root = *parsed;
  ProjectConfig config;
  config.folder = folder;
  Error error;
  if (!take(detail::optional_string(root, "region"), config.region, error) ||
      !take(detail::optional_string(root, "edge_addr"), config.edge_addr, error) ||
      !take(detail::optional_u16(root, "inspect_port"), config.inspect_port, error) ||
      !take(detail::optional_string(root, "proxy"), config.proxy, error))
    return error;
  // Top-level keys are reported before the entries' own, and carry no entry index.
  add_ignored(root, top_keys(), std::nullopt, config.ignored);
  if (config.proxy) {
    // The setting is parsed only to report a bad value early; config.proxy keeps the text as
    // written.
    if (auto setting = net::parse_proxy_setting(*config.proxy); !setting) return Error("proxy: " + setting.error());
  }
  if (const toml::node* node = root.get("tunnels")) {
    // as_array gives null for another type, such as a single [tunnels] table, and the error says
    // what was expected. The items are checked in the same way below.
    const toml::array* list = node->as_array();
    if (list == nullptr) return Error("invalid type for key `tunnels`: expected an array of tables");
    for (const toml::node& item : *list) {
      const toml::table* table = item.as_table();
      if (table == nullptr) return Error("invalid type for key `tunnels`: expected an array of tables");
      auto entry = parse_entry(*table, folder);
      if (!entry) return std::move(entry).error();
      // This must come before push_back: the current size is the zero-based index of the entry
      // being read, so the first entry's unknown keys are marked 0.
      add_ignored(*table, entry_keys(), config.tunnels.size(), config.ignored);
      config.tunnels.push_back(std::move(*entry));
    }
  }
  return config;
}

Result<ProjectConfig> load_project_config(const std::filesystem::path& path_as_typed) {
  auto text = detail::read_file(path_as_typed);
  if (!text)
    return Error("không đọc được file cấu hình '" + platform::path_to_utf8(path_as_typed) +
                 "': " + text.error().message());
  std::error_code ec;
  const fs::path absolute = fs::absolute(path_as_typed, ec);
  // The absolute path is used because "orvantis.toml" alone has an empty parent path, and because
  // relative targets then do not depend on a later change of working directory. If it cannot be
  // found, the path as typed still serves.
  auto config = parse_project_config(*text, (ec ? path_as_typed : absolute).parent_path());
  if (!config) return config;
  if (config->tunnels.empty()) return Error("file cấu hình orvantis.toml không có mục [[tunnels]] nào");
  return config;
}

// Picks the known key with the fewest edits, or nothing when none is near. Since edit_distance
// ignores case, "Region" is at distance 0 from "region" and is still suggested.
std::optional<std::string> closest_key(std::string_view key, const std::vector<std::string_view>& known) {
  std::optional<std::string> best;
  std::size_t best_distance = 3;  // more than two edits is no slip
  for (std::string_view candidate : known) {
    const std::size_t distance = edit_distance(key, candidate);
    // A strict comparison keeps the earliest candidate in `known` on a tie. The distance must also
    // be below the key's own length, or a short key could match by being almost wholly rewritten:
    // "ix" is 2 edits from "pin" and gets no suggestion.
    if (distance < best_distance && distance < key.size()) {
      best_distance = distance;
      best = std::string(candidate);
    }
  }
  return best;
}

std::optional<proto::TunnelProtocol> parse_tunnel_protocol(std::string_view text) {
  const std::string value = text::ascii_lower(text::trim_space(text));
  // "https" names the same tunnel type as "http"; it does not make the local service an HTTPS
  // origin, which depends on the target's kind.
  if (value == "http" || value == "https") return proto::TunnelProtocol::Http;
  if (value == "tcp") return proto::TunnelProtocol::Tcp;
  if (value == "udp") return proto::TunnelProtocol::Udp;
  return std::nullopt;
}

Result<std::string> entry_local_target(const TunnelConfigEntry& entry) {
  // local_port wins: when it is set, local_target is not looked at, and a missing local_host means
  // 127.0.0.1.
  if (entry.local_port) {
    return entry.local_host.value_or("127.0.0.1") + ":" + std::to_string(*entry.local_port);
  }
  if (!entry.local_target) return Error("mục [[tunnels]] thiếu local_port (ví dụ local_port = 3000)");
  const std::string& raw = *entry.local_target;
  const std::string_view target = text::trim_space(raw);
  const text::ColonSplit parts = text::split_at_last_colon(target);
  // Text without any colon has no port part and is refused here.
  if (!parts.after) return Error("local_target không hợp lệ '" + raw + kHostPortHint);
  const std::string_view host = text::trim_space(parts.before);
  if (host.empty()) return Error("local_target thiếu host '" + raw + kHostPortHint);
  const auto port = text::parse_decimal_u16(text::trim_space(*parts.after));
  if (!port || *port == 0) return Error("cổng trong local_target không hợp lệ '" + raw + "' (phải từ 1 đến 65535)");
  // The text is rebuilt from its trimmed parts, so " localhost : 3000 " and "localhost:3000" give
  // one target and therefore one key in project_origins.
  return std::string(host) + ":" + std::to_string(*port);
}

// Gives the target both as text and as an Origin carrying the entry's options. Forms with a scheme
// or a folder path are tried first; the rest are read as "host:port" and become a plain TCP
// address.
Result<EntryTarget> entry_target(const TunnelConfigEntry& entry, const fs::path& folder) {
  if (!entry.local_port && entry.local_target) {
    // An empty optional means the text has none of the special forms, so control falls through to
    // entry_local_target. A recognised form with bad content returns its error at once and is not
    // tried as "host:port".
    if (auto address = parse_origin_target(*entry.local_target, folder)) {
      if (!*address) return std::move(*address).error();
      Origin origin{std::move(**address), entry.origin};
      // The text is made while origin.address is still whole, before the move in the return.
      std::string text = origin_target_text(origin.address);
      return EntryTarget{std::move(text), std::move(origin)};
    }
  }
  auto text = entry_local_target(entry);
  if (!text) return std::move(text).error();
  // Host and port are taken from the finished text, so the address and the text cannot disagree.
  auto [host, port] = text::split_host_port(*text);
  Origin origin{OriginAddress{OriginKind::Tcp, std::move(host), std::move(port), {}}, entry.origin};
  return EntryTarget{std::move(*text), std::move(origin)};
}

namespace {

Result<proto::TunnelProtocol> entry_protocol(const TunnelConfigEntry& entry) {
  const auto protocol = parse_tunnel_protocol(entry.protocol);
  if (!protocol) return Error("giao thức không hợp lệ '" + entry.protocol + "' (chỉ hỗ trợ http, tcp, udp)");
  return *protocol;
}

}  // namespace

// One request per entry, in file order; the first bad entry fails the whole call. Whether options
// fit the protocol is not judged here, but in project_origins.
Result<std::vector<proto::TunnelRequest>> project_tunnel_requests(const ProjectConfig& config) {
  std::vector<proto::TunnelRequest> requests;
  for (const auto& entry : config.tunnels) {
    const auto protocol = entry_protocol(entry);
    if (!protocol) return protocol.error();
    auto target = entry_target(entry, config.folder);
    if (!target) return std::move(target).error();
    proto::TunnelRequest request;
    request.tunnel_id = entry.tunnel_id;
    request.protocol = *protocol;
    request.local_target = std::move(target->text);
    request.preferred_subdomain = entry.subdomain;
    request.preferred_port = entry.public_port;
    request.pin = entry.pin;
    requests.push_back(std::move(request));
  }
  return requests;
}

// Maps each origin_key to how its service must be spoken to. Plain "host:port" origins with
// default options are left out, so a key missing from the result stands for that case.
Result<std::map<std::string, Origin>> project_origins(const ProjectConfig& config) {
  std::map<std::string, Origin> all;
  for (const auto& entry : config.tunnels) {
    const auto protocol = entry_protocol(entry);
    if (!protocol) return protocol.error();
    auto target = entry_target(entry, config.folder);
    if (!target) return std::move(target).error();
    if (auto fits = check_origin(*protocol, target->origin); !fits) return fits.error();
    // target->origin is copied, not moved, because it is compared just below. When the key already
    // exists, emplace changes nothing and `place` points at the earlier entry.
    auto [place, added] = all.emplace(origin_key(*protocol, target->text), target->origin);
    if (!added && place->second != target->origin)
      return Error("hai mục [[tunnels]] cùng local_target '" + target->text +
                   "' nhưng khác tùy chọn dịch vụ cục bộ (host_header, origin_*, *_header_*, proxy_protocol...)");
  }
  std::erase_if(all, [](const auto& item) {
    const Origin& origin = item.second;
    return origin.address.kind == OriginKind::Tcp && origin.options == OriginOptions{};
  });
  return all;
}

}  // namespace orvantis::config
