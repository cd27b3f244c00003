/*
 * Turns one request into a complete answer held in memory: a status, headers, and either a
 * generated HTML page or a file handle positioned for reading. answer_file_request drives it: the
 * target is split into decoded segments, those become a relative path, and the path is resolved
 * through links and checked to lie under the canonical root. A folder then gives a redirect, its
 * index or a listing, and a file goes through validators and ranges. Failures on the way end in
 * error_answer pages. Nothing is shared between requests, and the order matters, because the later
 * steps rely on a canonical root and a resolved path.
 */
#include "client/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxListed = 5000;  // entries on one listing page

// An unlisted status gets the 404 title, so a new error status needs its own case here.
std::string_view title_of(std::uint16_t status) {
  switch (status) {
    case 301: return "301 - Đã chuyển sang địa chỉ mới";
    case 400: return "400 - Yêu cầu không hợp lệ";
    case 403: return "403 - Không có quyền truy cập";
    case 405: return "405 - Phương thức không được hỗ trợ";
    case 408: return "408 - Hết thời gian chờ yêu cầu";
    case 413: return "413 - Nội dung yêu cầu quá lớn";
    case 416: return "416 - Khoảng byte yêu cầu không hợp lệ";
    case 431: return "431 - Phần đầu yêu cầu quá lớn";
    default: return "404 - Không tìm thấy";
  }
}

// Both arguments go into the HTML as they are, so callers must escape anything that comes from a
// request or a file name.
std::string page(std::string_view title, std::string_view content) {
  std::string out = "<!doctype html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\"><title>";
  out.append(title).append("</title></head>\n<body>\n<h1>").append(title).append("</h1>\n");
  out.append(content).append("</body></html>\n");
  return out;
}

FileAnswer page_answer(std::uint16_t status, std::string body) {
  FileAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // The length is read before the body is moved from; the other way round it could no longer be
  // relied on.
  answer.length = body.size();
  answer.page = std::move(body);
  return answer;
}

// The path part of an origin-form ("/a?b") or absolute-form ("http://h/a")
// target; nothing for any other form.
std::optional<std::string_view> path_of(std::string_view target) {
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (const char c : target.substr(0, scheme_end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  return path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
}

// Names Windows reads as something else: it drops trailing dots and spaces,
// takes "a:b" as a drive or a stream ("::$DATA") and "CON", "NUL", "COM1.txt"
// as devices. Such a segment could alias another name there, so it is refused
// on every system: a folder answers the same wherever it is served.
bool device_name(std::string_view segment) {
  // Only the part before the first dot counts, so "com1.tar.gz" is tested as "com1".
  std::string_view base = segment.substr(0, segment.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);  // "nul .txt" is NUL too
  const std::string stem = text::ascii_lower(base);
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (stem == device) return true;
  const bool numbered = stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"));
  // COM0 to COM9, and the superscript digits ¹ ² ³ Windows also takes.
  if (numbered && std::isdigit(static_cast<unsigned char>(stem[3]))) return true;
  // Those superscript digits take two bytes each in UTF-8, hence a stem of five bytes rather than
  // four.
  const bool superscript = stem.size() == 5 && (stem.starts_with("com") || stem.starts_with("lpt"));
  return superscript && (stem.substr(3) == "\xc2\xb9" || stem.substr(3) == "\xc2\xb2" || stem.substr(3) == "\xc2\xb3");
}

// Expects a segment that is already percent-decoded; an encoded colon or trailing dot would pass
// unnoticed.
bool segment_allowed(std::string_view segment) {
  if (segment.find_first_of(":\\") != std::string_view::npos) return false;
  if (segment.ends_with('.') || segment.ends_with(' ')) return false;
  return !device_name(segment);
}

// Compares whole path components, not text: for the root /srv/www, /srv/www2/a becomes "../www2/a"
// and is refused, although the strings share a prefix. The root itself becomes "." and counts as
// inside. Links are not followed here, so both paths must already be resolved.
bool inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// `relative` under the canonical `root`, with every link resolved, when it
// exists and stays inside the root.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing name and a link leading out of
  // the root look the same to the caller.
  fs::path real = fs::canonical(root / relative, ec);
  if (ec || !inside(real, root)) return std::nullopt;
  return real;
}

// Converts the segments to a native path; no segments give an empty path, which stands for the
// root.
std::optional<fs::path> relative_path(const TargetPath& target) {
  fs::path relative;
  for (const auto& segment : target.segments) {
    fs::path part = platform::path_from_utf8(segment);
    // Appending a part that has a root would replace everything gathered so far instead of
    // extending it, so such a part is refused.
    if (part.has_root_path() || !part.has_filename()) return std::nullopt;
    relative /= part;
  }
  return relative;
}

// Rebuilt from the segments rather than copied from the request: "//h/a" becomes "/h/a/", with a
// single leading slash, so a browser cannot read "h" as a host name. With no segments it is "/".
std::string encoded_path(const TargetPath& target) {
  std::string out = "/";
  for (const auto& segment : target.segments) out += url_encode(segment) + "/";
  return out;
}

// Relative links in an index or listing resolve against the last slash, so "/docs?x=1" is sent to
// "/docs/?x=1" first. The page needs the location HTML-escaped, while the header takes it
// unescaped.
FileAnswer redirect_to_folder(const TargetPath& target) {
  const std::string location = encoded_path(target) + target.query;
  const std::string link =
      "<p><a href=\"" + text::escape_html(location) + "\">" + text::escape_html(location) + "</a></p>\n";
  FileAnswer answer = page_answer(301, page(title_of(301), link));
  answer.headers.emplace_back("Location", location);
  return answer;
}

std::string hex(std::uint64_t value) {
  // Sixteen digits hold any 64-bit value, so the conversion cannot run out of room; to_chars
  // writes no terminator, hence the explicit end.
  std::array<char, 16> out;
  const auto end = std::to_chars(out.data(), out.data() + out.size(), value, 16).ptr;
  return {out.data(), end};
}

// What conditional and range requests are compared with: the time in whole seconds, and a quoted
// strong tag.
struct Validators {
  std::uint64_t size = 0;
  std::chrono::sys_seconds modified;
  std::string etag;
};

Validators validators_of(const platform::FileFacts& file) {
  const auto modified = file.modified;
  const auto nanos = modified.time_since_epoch().count();
  // Appended piece by piece: GCC 12 at -O3 warns falsely on `"\"" + std::string`.
  std::string etag(1, '"');
  // The tag keeps the time at its full resolution, so two writes within one second can still
  // differ; the size follows in hex, 255 bytes ending the tag in "-ff".
  etag.append(hex(static_cast<std::uint64_t>(nanos))).append(1, '-').append(hex(file.size)).append(1, '"');
  // HTTP dates carry whole seconds. Without rounding down, a file changed at 10.5 s would seem
  // newer than the date 10 s it was sent with, and would not match it again.
  return Validators{file.size, std::chrono::floor<std::chrono::seconds>(modified), etag};
}

// Weak comparison, as If-None-Match asks: "W/" is ignored on either side.
bool etag_listed(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    // Splitting at each comma is enough because the tags made by validators_of contain none. An
    // empty item, as after a trailing comma, matches nothing.
    const auto comma = list.find(',');
    std::string_view item = text::trim_ascii(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

bool not_modified(const FileRequest& request, const Validators& file) {
  // If-None-Match decides alone when present, even if its tags do not match; the date is then
  // ignored, as it is the coarser test.
  if (request.if_none_match) return etag_listed(*request.if_none_match, file.etag);
  if (!request.if_modified_since) return false;
  const auto since = parse_http_date(text::trim_ascii(*request.if_modified_since));
  // An unreadable date counts as no condition, so the file is sent in full.
  return since && file.modified <= *since;
}

// If-Range asks for the range only while the file is the one the visitor has:
// the same strong tag, or exactly the same date.
bool range_still_valid(const FileRequest& request, const Validators& file) {
  if (!request.if_range) return true;
  const std::string_view value = text::trim_ascii(*request.if_range);
  // The comparison is strong: file.etag never starts with "W/", so a weak tag fails here and the
  // whole file is sent.
  if (value.starts_with('"') || value.starts_with("W/")) return value == file.etag;
  const auto date = parse_http_date(value);
  return date && *date == file.modified;
}

ByteRange range_of(const FileRequest& request, const Validators& file) {
  // The default ByteRange is Whole, so HEAD never yields a 206 or 416, and a stale If-Range falls
  // back to the full file.
  if (request.method != "GET" || !request.range || !range_still_valid(request, file)) return {};
  return choose_range(*request.range, file.size);
}

// The file is opened as checked (beneath the folder, no link on the way) and
// described by what was opened, so a name swapped meanwhile gives nothing away.
FileAnswer file_answer(const FileRequest& request, const fs::path& root, const fs::path& path) {
  // Size, time and content all come from this one handle; looking the path up again could mix the
  // facts of two different files.
  platform::FileHandle opened = platform::open_beneath(root, path.lexically_relative(root));
  const auto facts = platform::facts_of(opened.get());
  if (!facts) return error_answer(404);
  const Validators file = validators_of(*facts);
  // Conditions come before ranges, so an unchanged file gives 304 even when a range was asked for.
  if (not_modified(request, file)) {
    FileAnswer answer;
    answer.status = 304;
    answer.has_body = false;
    answer.headers = {{"ETag", file.etag}, {"Last-Modified", http_date(file.modified)}};
    return answer;
  }
  const ByteRange range = range_of(request, file);
  const std::string size_text = std::to_string(file.size);
  if (range.kind == ByteRange::Unsatisfiable) {
    FileAnswer answer = error_answer(416);
    answer.headers.emplace_back("Content-Range", "bytes */" + size_text);
    return answer;
  }
  FileAnswer answer;
  answer.headers = {{"Content-Type", std::string(content_type_for(platform::path_to_utf8(path.filename())))},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Last-Modified", http_date(file.modified)},
                    {"ETag", file.etag},
                    {"Accept-Ranges", "bytes"}};
  std::uint64_t first = 0;
  answer.length = file.size;
  if (range.kind == ByteRange::Part) {
    answer.status = 206;
    first = range.first;
    // Both ends are inclusive: bytes 100 to 199 give a length of 100.
    answer.length = range.last - range.first + 1;
    answer.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + size_text);
  }
  // HEAD and empty files leave without a handle; for HEAD, length still holds the size a GET would
  // have.
  if (request.method != "GET" || answer.length == 0) return answer;
  answer.file = std::move(opened);
  if (!platform::seek_to(answer.file.get(), first)) return error_answer(403);
  return answer;
}

struct Listed {
  std::string name;
  bool folder = false;
};

// A file name as the page shows it: control bytes (ESC, BEL, ...) as visible
// escapes, so a name cannot drive a terminal that shows the page's source.
std::string shown_name(std::string_view name) { return text::escape_html(text::printable(name)); }

// Sorts the caller's entries in place. Names are escaped twice over in different ways:
// percent-encoded in the link, so "a:b" is not taken for a scheme, and HTML-escaped in the visible
// text.
std::string listing_page(const TargetPath& target, std::vector<Listed>& entries, std::size_t more) {
  std::ranges::sort(entries, {}, &Listed::name);
  std::string display = "/";
  for (const auto& segment : target.segments) display += segment + "/";
  std::string items = "<ul>\n";
  // The root has no parent to offer, so the "../" link is left out there.
  if (!target.segments.empty()) items += "<li><a href=\"../\">../</a></li>\n";
  for (const auto& entry : entries) {
    const std::string_view suffix = entry.folder ? "/" : "";
    items.append("<li><a href=\"").append(url_encode(entry.name)).append(suffix).append("\">");
    items.append(shown_name(entry.name)).append(suffix).append("</a></li>\n");
  }
  items += "</ul>\n";
  if (more != 0)
    items +=
        "<p>Chỉ hiện " + std::to_string(kMaxListed) + " mục đầu tiên; còn " + std::to_string(more) + " mục khác.</p>\n";
  return page("Thư mục " + shown_name(display), items);
}

FileAnswer listing_answer(const fs::path& folder, const TargetPath& target) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return error_answer(403);
  std::vector<Listed> entries;
  std::size_t more = 0;
  // A failed step ends the loop, and what was read so far is still listed with status 200; only a
  // folder that cannot be opened gives 403.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Past the cap entries are counted but not stored, which bounds memory and page size: 5003
    // entries list 5000 and leave more at 3.
    if (entries.size() == kMaxListed) {
      ++more;
      continue;
    }
    // A separate error code keeps one unreadable entry, such as a broken link, from ending the
    // loop; it is listed as a file.
    std::error_code kind_ec;
    entries.push_back({platform::path_to_utf8(it->path().filename()), it->is_directory(kind_ec)});
  }
  return page_answer(200, listing_page(target, entries, more));
}

FileAnswer folder_answer(bool listing, const FileRequest& request, const TargetPath& target, const fs::path& root,
                         const fs::path& folder) {
  // The redirect must come before the index is tried, since the index's own relative links need
  // the trailing slash too.
  if (!target.folder) return redirect_to_folder(target);
  std::error_code ec;
  // The index is resolved like any requested path, so an index.html that links out of the root
  // counts as absent.
  const auto index = resolve_inside(root, folder.lexically_relative(root) / "index.html");
  if (index && fs::is_regular_file(*index, ec)) return file_answer(request, root, *index);
  if (!listing) return error_answer(404);
  return listing_answer(folder, target);
}

}  // namespace

// Gives the first match, or an empty view when there is none. The view points into this answer and
// must not outlive it or a change to its headers.
std::string_view FileAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equal_ignoring_case(key, name)) return value;
  return {};
}

FileAnswer error_answer(std::uint16_t status) {
  FileAnswer answer = page_answer(status, page(title_of(status), ""));
  answer.close = status == 400 || status == 408 || status == 413 || status == 431;
  if (status == 405) answer.headers.emplace_back("Allow", "GET, HEAD");
  return answer;
}

Expected<TargetPath, std::uint16_t> target_path(std::string_view target) {
  const auto raw = path_of(target);
  if (!raw) return std::uint16_t{400};
  // The fragment and query are cut before decoding, so an encoded "%3F" stays part of a file name
  // instead of starting a query.
  std::string_view path = raw->substr(0, raw->find('#'));
  TargetPath out;
  if (const auto query = path.find('?'); query != std::string_view::npos) {
    out.query = std::string(path.substr(query));
    path = path.substr(0, query);
  }
  // All checks below run on the decoded text, and it is decoded only once: "%2e%2e" is seen as
  // "..", while "%252e" stays the literal name "%2e". An encoded "%2F" separates segments like a
  // plain slash.
  const auto decoded = text::percent_decode(path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::uint16_t{400};
  out.folder = decoded->empty() || decoded->ends_with('/') || decoded->ends_with('\\');
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (segment.empty() || segment == ".") continue;
    // Any ".." is refused, even in "a/../b", which would stay inside the folder.
    if (segment == ".." || !segment_allowed(segment)) return std::uint16_t{404};
    out.segments.emplace_back(segment);
  }
  return out;
}

FileAnswer answer_file_request(const fs::path& folder, bool listing, const FileRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return error_answer(405);
  const auto target = target_path(request.target);
  if (!target) return error_answer(target.error());
  const auto relative = relative_path(*target);
  std::error_code ec;
  // Resolved on each request, because inside compares text: a root still containing a link would
  // not match the resolved file paths.
  const fs::path root = fs::canonical(folder, ec);
  if (ec || !relative) return error_answer(404);
  const auto real = resolve_inside(root, *relative);
  if (!real) return error_answer(404);
  const auto kind = fs::status(*real, ec);
  if (fs::is_directory(kind)) return folder_answer(listing, request, *target, root, *real);
  // "/a.txt/" asks for a folder, so a regular file does not answer it. Things that are neither
  // file nor folder, such as pipes and devices, also give 404.
  if (!fs::is_regular_file(kind) || target->folder) return error_answer(404);
  return file_answer(request, root, *real);
}

}  // namespace orvantis::client
