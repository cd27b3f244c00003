#pragma once
// Writes the carried newt executable to a per-user folder and reuses it while
// its SHA-256 digest matches. Only a complete, verified file is ever renamed
// onto the target, so concurrent writers and readers never see a partial one.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::pangolin {

// <local app data>/Orvantis/bin/<versioned file name>; recomputed on each call.
std::filesystem::path newt_executable_path();

// The carried copy at newt_executable_path().
boost::asio::awaitable<Result<std::filesystem::path>> ensure_newt_executable();

// What the carried copy is made of, so that tests can give their own.
struct NewtSource {
  std::span<const unsigned char> gzip;
  std::string expected_sha256;
};

boost::asio::awaitable<Result<std::filesystem::path>> ensure_newt_executable_at(std::filesystem::path target,
                                                                                NewtSource source);

// The blocking halves of the above, for the blocking pool.
bool target_matches(const std::filesystem::path& target, std::string_view expected);
Result<std::filesystem::path> write_carried_copy(const std::filesystem::path& target, const NewtSource& source);

// Last step of every write: moves a verified temporary file onto the target.
Result<std::filesystem::path> install_verified(const std::filesystem::path& temp, std::string_view computed,
                                               std::string_view expected, const std::filesystem::path& target);

// ".newt-<uuid v4>.tmp"
std::string temp_file_name();

}  // namespace orvantis::pangolin
