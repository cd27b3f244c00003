#pragma once
// The updater's HTTP client: libcurl, connect time-out 10 s, total 180 s per
// request, trusted roots of platform/trust. Blocking; callers run it off the
// Asio threads.

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace orvantis::updater {

struct TextResponse {
  long status = 0;
  std::string body;
};

struct FileResponse {
  long status = 0;
  bool file_created = false;
  std::string sha256_hex;  // of the bytes written, lower case
};

// A 2xx status: the only answers whose body the updater takes.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// Largest text body get_text keeps in memory; a longer one is an error.
inline constexpr std::size_t kMaxTextBytes = std::size_t{4} << 20;

class Transfer {
 public:
  static Result<Transfer> create();

  Result<TextResponse> get_text(const std::string& url);

  // Streams a 2xx body into `file` (created, truncated) and hashes it on the way,
  // then flushes it to stable storage. Any other status leaves no file behind.
  Result<FileResponse> get_file(const std::string& url, const std::filesystem::path& file);

 private:
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  explicit Transfer(Handle handle) : curl_(std::move(handle)) {}
  Handle curl_;
};

}  // namespace orvantis::updater
