#pragma once
// What a served folder answers to one request, decided from the request's head
// and the folder alone: the path checks, index and listing, content types,
// validators and ranges. Reading the visitor's stream and writing the answer
// is static_folder.cpp's part.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace orvantis::client {

// The parts of a request the answer depends on.
struct FileRequest {
  std::string method;
  std::string target;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_range;
  std::optional<std::string> range;
};

struct FileAnswer {
  std::uint16_t status = 200;
  // Every header but Content-Length and Connection, which the writer adds.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string page;                 // a body made here (error, listing, redirect)
  std::shared_ptr<std::FILE> file;  // or the body is `length` bytes of this file,
  std::uint64_t length = 0;         // read from where it stands (already positioned)
  bool has_body = true;             // false for 304
  bool close = false;               // the connection ends after this answer

  std::uint64_t body_size() const { return file ? length : page.size(); }
  std::string_view header(std::string_view name) const;
};

// The answer to `request` from the folder `root`; `listing` lists a folder
// that has no index.html. A GET answered with the file's bytes opens it here
// (positioned at the range's start). File system work only, so it runs off
// the connection's thread.
FileAnswer answer_file_request(const std::filesystem::path& root, bool listing, const FileRequest& request);

// A short page for an error status; 400, 408, 413 and 431 close the connection.
FileAnswer error_answer(std::uint16_t status);
std::string_view reason_phrase(std::uint16_t status);

// The request target's path as segments: query dropped, decoded once, split at
// "/" and "\", empty and "." segments skipped. An error status when the
// target cannot name a file inside the folder: 400 for a malformed target or
// a NUL, 404 for any ".." segment.
struct TargetPath {
  std::vector<std::string> segments;
  bool folder = false;  // ends with a separator
  std::string query;    // with its "?", or empty
};
Expected<TargetPath, std::uint16_t> target_path(std::string_view target);

// "text/html; charset=utf-8" and so on by extension (any case);
// application/octet-stream for the rest.
std::string_view content_type_for(std::string_view file_name);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); parsing takes that form only.
std::string http_date(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// One "Range: bytes=..." header against a file of `size` bytes. Whole: no
// usable range (absent, malformed, several ranges), so the file is sent whole.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
ByteRange choose_range(std::string_view header, std::uint64_t size);

// Percent-encodes everything but letters, digits and "-._~".
std::string url_encode(std::string_view text);
// (HTML escaping: text::escape_html in platform/text.hpp.)

}  // namespace orvantis::client
