/*
 * Carries out one update from start to end on the calling thread. run_update_blocking fetches the
 * manifest, picks an asset, compares versions and, unless told only to check, hands over to
 * `install`, which downloads beside the running executable, verifies, copies permissions and
 * swaps. One Transfer serves both requests. Each step returns its error at once, and the
 * executable itself is touched only by the last step. run_update wraps the same work for
 * coroutines.
 */
#include "updater/run.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include "platform/blocking.hpp"
#include "platform/atomic_file.hpp"
#include "updater/manifest.hpp"
#include "updater/swap.hpp"
#include "updater/text_util.hpp"
#include "updater/transfer.hpp"
#include "updater/version.hpp"
#include "platform/path_text.hpp"

namespace orvantis::updater {
namespace fs = std::filesystem;
namespace {

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& byte : b) byte = static_cast<unsigned char>(std::rand());
  }
  // These two lines set the version and variant bits of a version 4 UUID: a byte 6 of 0xAB becomes
  // 0x4B, and a byte 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0xF];
  }
  return out;
}

Result<ArtifactManifest> fetch_manifest(Transfer& transfer, const std::string& base) {
  const std::string url = base + "/artifact-manifest.json";
  auto response = transfer.get_text(url);
  if (!response) return std::move(response).error();
  // An HTTP error is still a completed transfer, so the status must be tested before the body is
  // taken for a manifest.
  if (!is_success(response->status))
    return Error("Không tải được manifest cập nhật từ " + url + " (HTTP " + std::to_string(response->status) + ")");
  return decode_manifest(response->body);
}

// A failed removal is ignored so that the caller learns the first cause, not the cleanup's.
Status remove_and_fail(const fs::path& temp, Error error) {
  std::error_code ignored;
  fs::remove(temp, ignored);
  return error;
}

// Download, verification and swap; the temporary file never outlives a failure.
Status install(Transfer& transfer, const UpdaterConfig& config, const std::string& base, const ChosenAsset& asset) {
  const fs::path dir = config.current_exe.parent_path();
  // A bare file name has no parent path, which leaves no directory to download into.
  if (dir.empty()) return Error("Đường dẫn thực thi không hợp lệ: " + platform::path_to_utf8(config.current_exe));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::os_error(ec);
  // The file goes into the target's own directory because the swap renames it, and a rename cannot
  // cross file systems. The random part keeps two runs at once from sharing a file.
  const fs::path temp = dir / (".orvantis-update-" + uuid_v4() + ".tmp");
  const std::string url = base + "/" + asset.name;
  auto response = transfer.get_file(url, temp);
  // This return and the next need no cleanup: get_file discards a broken download itself and
  // creates no file for an unsuccessful status.
  if (!response) return std::move(response).error();
  if (!is_success(response->status))
    return Error("Không tải được bản cập nhật từ " + url + " (HTTP " + std::to_string(response->status) + ")");
  // Must stay ahead of the two steps below, so that a file with the wrong digest is neither given
  // the executable's permissions nor moved into place.
  if (!text::equal_ignoring_case(response->sha256_hex, asset.sha256))
    return remove_and_fail(temp, Error("Xác thực SHA-256 thất bại cho " + asset.name + ": mong đợi " + asset.sha256 +
                                       ", thực tế " + response->sha256_hex));
  // Done before the swap so that the file is already executable when it appears at the target.
  if (auto perms = copy_exe_permissions(temp, config.current_exe); !perms)
    return remove_and_fail(temp, std::move(perms).error());
  if (auto swapped = swap_executable(temp, config.current_exe); !swapped)
    return remove_and_fail(temp, std::move(swapped).error());
  return {};
}

}  // namespace

Result<UpdateOutcome> run_update_blocking(const UpdaterConfig& config) {
  const auto candidates = asset_candidates(config.os, config.arch);
  if (!candidates)
    return Error("Hệ điều hành/kiến trúc " + config.os + "/" + config.arch + " chưa được hỗ trợ cập nhật tự động");
  // Checked before a Transfer exists, so a refused address causes no network traffic.
  if (auto safe = check_base_url_safe(config.base_url); !safe) return std::move(safe).error();
  const std::string base = strip_trailing_slashes(config.base_url);
  auto transfer = Transfer::create();
  if (!transfer) return std::move(transfer).error();
  auto manifest = fetch_manifest(*transfer, base);
  if (!manifest) return std::move(manifest).error();
  // The asset is chosen before versions are compared, so a manifest without a build for this
  // platform is an error even when nothing newer is offered.
  auto asset = select_asset(*manifest, *candidates);
  if (!asset) return std::move(asset).error();
  // `force` skips the comparison for a check as well: with both flags set, the version already
  // running is reported as available.
  if (!config.force && !update_due(manifest->version, manifest->git_sha, config.current_version, config.git_sha))
    return UpdateOutcome(UpToDate{manifest->version, manifest->git_sha});
  if (config.check_only)
    return UpdateOutcome(UpdateAvailable{config.current_version, manifest->version, manifest->git_sha, asset->name});
  if (auto installed = install(*transfer, config, base, *asset); !installed) return std::move(installed).error();
  return UpdateOutcome(
      Updated{config.current_version, manifest->version, manifest->git_sha, asset->name, config.current_exe});
}

boost::asio::awaitable<Result<UpdateOutcome>> run_update(UpdaterConfig config) {
  // The work owns its configuration by move, so it does not depend on the caller's copy while it
  // runs on another thread.
  auto work = [config = std::move(config)] { return run_update_blocking(config); };
  co_return co_await platform::run_blocking(std::move(work));
}

}  // namespace orvantis::updater
