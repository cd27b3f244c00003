#pragma once
// The stored login (credentials.toml), the region table and the rules that
// combine options, environment, file and defaults into resolved values.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace orvantis::config {

struct Credentials {
  std::string control_url;
  std::string edge_addr;
  std::string token;
  std::optional<std::string> email;

  bool operator==(const Credentials&) const = default;
};

struct ControlAuth {
  std::string control_url;
  std::string token;
  bool operator==(const ControlAuth&) const = default;
};

struct NativeTarget {
  std::string token;
  std::string edge_addr;
  bool operator==(const NativeTarget&) const = default;
};

extern const std::string DEFAULT_CONTROL_URL;
extern const std::string DEFAULT_EDGE_ADDR;

// The "not logged in" message shared by every command that needs a token.
extern const std::string NOT_LOGGED_IN;

std::filesystem::path default_credentials_path();

// Nothing when the file does not exist; an error when it cannot be used.
Result<std::optional<Credentials>> load_credentials(const std::filesystem::path& path);

// The file's exact text for a record (key order fixed, `email` only when present).
std::string render_credentials(const Credentials& creds);

// Writes through a temporary file in the same folder and renames it into place,
// readable by the user only; a failure leaves any previous file untouched.
Status save_credentials(const std::filesystem::path& path, const Credentials& creds);

std::string edge_for_region(std::string_view region);

Result<std::optional<ControlAuth>> resolve_control_auth(const std::filesystem::path& creds_path,
                                                        const std::optional<std::string>& control_url,
                                                        const std::optional<std::string>& token);

Result<ControlAuth> require_control_auth(const std::filesystem::path& creds_path,
                                         const std::optional<std::string>& control_url,
                                         const std::optional<std::string>& token);

Result<NativeTarget> resolve_native_target(const std::filesystem::path& creds_path,
                                           const std::optional<std::string>& token,
                                           const std::optional<std::string>& edge_addr,
                                           const std::optional<std::string>& region);

}  // namespace orvantis::config
