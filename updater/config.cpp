/*
 * Gathers what an update run needs to know about this process and its server, and judges whether a
 * server address may be used. build_updater_config asks for the executable's path first, the only
 * step that can fail, then adds the address and the build's own values. It does not judge the
 * address: check_base_url_safe is a separate call that has to come before the first request.
 */
#include "updater/config.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "config/deployment.hpp"
#include "platform/os_name.hpp"
#include "updater/text_util.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#endif

namespace orvantis::updater {
namespace {

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#else
    "unknown";
#endif

std::optional<std::string> build_git_sha() {
  const std::string sha = deployment::kGitSha;
  if (sha.empty()) return std::nullopt;
  return sha;
}

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  // libcurl hands back an IPv6 host with its brackets, "[::1]", which inet_pton does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    for (int i = 0; i < 15; ++i)
      if (addr[i] != 0) return false;
    return addr[15] == 1;
  }
  return false;
}

struct UrlParts {
  std::string scheme, host;
};

// libcurl's own parser is used so that the host judged here is the host the transfer connects to.
// No flag lets it guess a scheme, so "example.com/dl" gives nothing.
std::optional<UrlParts> split_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    *out = orvantis::text::ascii_lower(text);
    curl_free(text);
  }
  return parts;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A variable that is set but blank still ends the search: with ORVANTIS_UPDATE_URL=" " the value
// of ORVANTIS_BASE_URL is ignored and the default server is used.
std::string resolve_base_url(const std::optional<std::string>& option, const EnvLookup& env) {
  std::optional<std::string> chosen = option;
  if (!chosen) chosen = env("ORVANTIS_UPDATE_URL");
  if (!chosen) chosen = env("ORVANTIS_BASE_URL");
  const std::string_view trimmed = chosen ? text::trim_space(*chosen) : std::string_view();
  return trimmed.empty() ? std::string(deployment::kDownloadUrl) : std::string(trimmed);
}

Result<std::filesystem::path> current_exe_path() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // On truncation the call returns the full buffer size, so n equal to the size means a cut path,
  // not a fitting one.
  if (n == 0 || n >= buffer.size())
    return Error("Không xác định được đường dẫn thực thi hiện tại: mã lỗi " + std::to_string(GetLastError()));
  buffer.resize(n);
  return std::filesystem::path(buffer);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return Error("Không xác định được đường dẫn thực thi hiện tại: " + ec.message() + " (os error " +
                 std::to_string(ec.value()) + ")");
  return path;
#endif
}

Result<UpdaterConfig> build_updater_config(const std::optional<std::string>& base_url, bool check_only, bool force) {
  auto exe = current_exe_path();
  if (!exe) return std::move(exe).error();
  UpdaterConfig config;
  config.base_url = resolve_base_url(base_url, process_env);
  config.current_version = deployment::kVersion;
  config.os = platform::kOsName;
  config.arch = kArch;
  config.current_exe = std::move(*exe);
  config.git_sha = build_git_sha();
  config.check_only = check_only;
  config.force = force;
  return config;
}

Status check_base_url_safe(std::string_view base_url) {
  const auto parts = split_url(std::string(base_url));
  // An address that cannot be parsed is refused with the same message as a plain http one.
  if (parts && (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)))) return {};
  return Error("Máy chủ cập nhật phải dùng https (http chỉ được phép với địa chỉ loopback): " + std::string(base_url));
}

}  // namespace orvantis::updater
