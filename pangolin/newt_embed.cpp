#include "pangolin/newt_embed.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <exception>

#include "platform/blocking.hpp"
#include "pangolin/newt_carried.hpp"
#include "pangolin/newt_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"
#include "platform/path_text.hpp"

namespace orvantis::pangolin {
namespace {

namespace fs = std::filesystem;

// Does not follow links, so a link that points nowhere still counts as present.
bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Only files go: a folder standing on the target is left alone.
void remove_file_quietly(const fs::path& p) {
  std::error_code ec;
  // A link is judged as a link: one that points to a folder is removed, and the folder stays.
  if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
}

// A crashed or cancelled blocking task comes back as an error, not a throw.
template <class Fn>
auto guarded(Fn fn) {
  // The explicit return type lets the catch branch return an Error that converts to the Result
  // `fn` gives; deduced types would not agree.
  return [fn = std::move(fn)]() mutable -> decltype(fn()) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  };
}

}  // namespace

fs::path newt_executable_path() {
  return platform::local_base_or_fallback() / "Orvantis" / "bin" / std::string(NEWT_FILE_NAME);
}

std::string temp_file_name() {
  boost::uuids::random_generator gen;
  return ".newt-" + boost::uuids::to_string(gen()) + ".tmp";
}

bool target_matches(const fs::path& target, std::string_view expected) {
  std::error_code ec;
  // A link never matches, even if it leads to a good file, so a fresh copy is written instead.
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return false;
  auto digest = sha256_file_hex(target);
  // A file that can't be read has no digest and counts as no match.
  return digest && text::equal_ignoring_case(*digest, text::trim_space(expected));
}

Result<fs::path> install_verified(const fs::path& temp, std::string_view computed, std::string_view expected,
                                  const fs::path& target) {
  const std::string want = std::string(text::trim_space(expected));
  if (!text::equal_ignoring_case(computed, want)) {
    remove_file_quietly(temp);
    return Error("Xác thực SHA-256 cho newt thất bại: mong đợi " + text::ascii_lower(want) + ", thực tế " +
                 std::string(computed));
  }
  std::error_code first;
  fs::rename(temp, target, first);
  if (!first) return target;
  if (exists_at_all(target)) {
    // Another writer may have just put the same file there, or a running newt holds it.
    auto there = sha256_file_hex(target);
    if (there && text::equal_ignoring_case(*there, want)) {
      remove_file_quietly(temp);
      return target;
    }
    // What stands there is not the wanted file, so it is cleared away and the rename is tried once
    // more.
    remove_file_quietly(target);
    std::error_code second;
    fs::rename(temp, target, second);
    if (!second) return target;
  }
  remove_file_quietly(temp);
  // Reports the first rename's error, also when the second try failed.
  return fs_error(first);
}

Result<fs::path> write_carried_copy(const fs::path& target, const NewtSource& source) {
  const fs::path dir = target.parent_path();
  if (dir.empty()) return Error("đường dẫn đích không có thư mục cha: " + platform::path_to_utf8(target));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("không tạo được thư mục '" + platform::path_to_utf8(dir) + "': " + fs_error(ec).full_text());
  const fs::path temp = dir / temp_file_name();
  auto digest = inflate_to_file(source.gzip, temp, target);
  if (!digest) return std::move(digest).error();
  if (Status made = make_executable(temp); !made) {
    remove_file_quietly(temp);
    return std::move(made).error();
  }
  return install_verified(temp, *digest, source.expected_sha256, target);
}

boost::asio::awaitable<Result<fs::path>> ensure_newt_executable_at(fs::path target, NewtSource source) {
  // The lambda refers to `target` and `source`, which are by-value parameters and so live in the
  // coroutine frame across the suspension.
  auto check = guarded([&]() -> Result<bool> { return target_matches(target, source.expected_sha256); });
  auto reusable = co_await platform::run_blocking(std::move(check));
  // An error from the check is not final: it leads to a fresh write, like a mismatch.
  if (reusable && *reusable) co_return target;
  auto write = guarded([&]() -> Result<fs::path> { return write_carried_copy(target, source); });
  co_return co_await platform::run_blocking(std::move(write));
}

boost::asio::awaitable<Result<fs::path>> ensure_newt_executable() {
  NewtSource source{carried_newt_gz(), std::string(NEWT_SHA256)};
  fs::path target = newt_executable_path();
  co_return co_await ensure_newt_executable_at(std::move(target), std::move(source));
}

}  // namespace orvantis::pangolin
