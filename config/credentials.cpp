/*
 * Loads and saves the login file, and works out which token, control URL and edge address a
 * command uses. Values given by the caller win over the saved ones, and built-in defaults come
 * last; a token has no default. The resolve functions load the file first in any case, so a
 * damaged file is an error even when the caller has given every value.
 */
#include "config/credentials.hpp"

#include <cctype>
#include <cstdio>

#include "config/deployment.hpp"
#include "config/toml_util.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"

namespace orvantis::config {

const std::string DEFAULT_CONTROL_URL = deployment::kControlUrl;
const std::string DEFAULT_EDGE_ADDR = deployment::kEdgeHanoi;
const std::string NOT_LOGGED_IN = "Chưa đăng nhập Orvantis. Chạy `orvantis login` hoặc truyền --token trước.";

namespace {

// A TOML basic string: always double quotes, with TOML's escapes.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative: they pass the test below 0x20 and UTF-8
  // text is written unchanged.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04X", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::filesystem::path default_credentials_path() {
  return platform::roaming_base_or_fallback() / "orvantis" / "credentials.toml";
}

// An empty optional means no login and is not an error. A file that is there but cannot be read or
// parsed, or lacks one of the three required strings, is an error; only the email may be missing.
Result<std::optional<Credentials>> load_credentials(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::optional<Credentials>{};  // never logged in
  auto text = detail::read_file(path);
  if (!text) return std::move(text).error();
  auto table = detail::parse_toml(*text);
  if (!table) return std::move(table).error();
  Credentials creds;
  auto control_url = detail::required_string(*table, "control_url");
  if (!control_url) return std::move(control_url).error();
  auto edge_addr = detail::required_string(*table, "edge_addr");
  if (!edge_addr) return std::move(edge_addr).error();
  auto token = detail::required_string(*table, "token");
  if (!token) return std::move(token).error();
  auto email = detail::optional_string(*table, "email");
  if (!email) return std::move(email).error();
  return std::optional<Credentials>(
      Credentials{std::move(*control_url), std::move(*edge_addr), std::move(*token), std::move(*email)});
}

// The keys must stay the ones load_credentials asks for. An absent email is left out rather than
// written empty, so it loads as absent again.
std::string render_credentials(const Credentials& creds) {
  std::string text;
  text += "control_url = " + quoted(creds.control_url) + "\n";
  text += "edge_addr = " + quoted(creds.edge_addr) + "\n";
  text += "token = " + quoted(creds.token) + "\n";
  if (creds.email) text += "email = " + quoted(*creds.email) + "\n";
  return text;
}

Status save_credentials(const std::filesystem::path& path, const Credentials& creds) {
  // The file holds the token: user-only folders and file, never half written.
  return platform::write_file_atomic(path, render_credentials(creds), /*owner_only=*/true);
}

std::string edge_for_region(std::string_view region) {
  // Whole codes are compared after trimming and lowering: " SG " becomes "sg" and gives Singapore,
  // while "sg_vn" matches the line for HCM.
  const std::string code = text::ascii_lower(text::trim_space(region));
  if (code == "hcm" || code == "vn_hcm" || code == "sg_vn") return deployment::kEdgeHcm;
  if (code == "sg" || code == "singapore") return deployment::kEdgeSingapore;
  if (code == "free" || code == "vn_free") return deployment::kEdgeFree;
  return deployment::kEdgeHanoi;  // "hn", "vn_hn", "hanoi" and anything unknown
}

// Token and URL are chosen separately, so a token from the caller can go with the saved URL.
// Without a token from either source the result is an empty optional, which leaves it to the
// caller whether a login is needed.
Result<std::optional<ControlAuth>> resolve_control_auth(const std::filesystem::path& creds_path,
                                                        const std::optional<std::string>& control_url,
                                                        const std::optional<std::string>& token) {
  auto file = load_credentials(creds_path);
  if (!file) return std::move(file).error();
  std::optional<std::string> resolved_token = token;
  if (!resolved_token && *file) resolved_token = (*file)->token;
  if (!resolved_token) return std::optional<ControlAuth>{};
  std::string url = control_url ? *control_url : (*file ? (*file)->control_url : DEFAULT_CONTROL_URL);
  return std::optional<ControlAuth>(ControlAuth{std::move(url), std::move(*resolved_token)});
}

Result<ControlAuth> require_control_auth(const std::filesystem::path& creds_path,
                                         const std::optional<std::string>& control_url,
                                         const std::optional<std::string>& token) {
  auto auth = resolve_control_auth(creds_path, control_url, token);
  if (!auth) return std::move(auth).error();
  // The outer result was a failure to load; an empty inner one means no token, which becomes an
  // error here.
  if (!*auth) return Error(NOT_LOGGED_IN);
  return std::move(**auth);
}

// Unlike resolve_control_auth, it treats a missing token as an error. The address is taken from
// edge_addr, then region, then the file, then the default: region "sg" wins over a saved address
// but not over an explicit one.
Result<NativeTarget> resolve_native_target(const std::filesystem::path& creds_path,
                                           const std::optional<std::string>& token,
                                           const std::optional<std::string>& edge_addr,
                                           const std::optional<std::string>& region) {
  auto file = load_credentials(creds_path);
  if (!file) return std::move(file).error();
  std::string resolved_token;
  if (token) resolved_token = *token;
  else if (*file) resolved_token = (*file)->token;
  else return Error(NOT_LOGGED_IN);
  std::string addr;
  if (edge_addr) addr = *edge_addr;
  else if (region) addr = edge_for_region(*region);
  else if (*file) addr = (*file)->edge_addr;
  else addr = DEFAULT_EDGE_ADDR;
  return NativeTarget{std::move(resolved_token), std::move(addr)};
}

}  // namespace orvantis::config
