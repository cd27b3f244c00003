// What a served folder answers, decided without a stream: paths, index,
// redirects, listings, content types, validators and ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "client/static_files.hpp"
#include "tests/client/sample_folder.hpp"

namespace orvantis::client {
namespace {

using testing::kHello;
using testing::SampleFolder;
using namespace std::chrono;

// Asks the static file code for answers and checks status, headers and body without any
// connection. Requests are built by get and head, passed to answer_file_request with a root and a
// listing switch, and the body is read back with body_of. The helpers below that step, such as
// target_path, choose_range and the date functions, are also tested alone with tables of edge
// cases. Tests that need files make their own SampleFolder, so the changes one test makes to files
// don't reach another.
FileRequest get(std::string target) {
  FileRequest request;
  request.method = "GET";
  request.target = std::move(target);
  return request;
}

// Built on get, so the two requests differ in nothing but the method.
FileRequest head(std::string target) {
  FileRequest request = get(std::move(target));
  request.method = "HEAD";
  return request;
}

// The answer's body: its page, or what its file gives from where it stands.
std::string body_of(const FileAnswer& answer) {
  // An answer carries either a page in memory or an open file. For a range the file already stands
  // at the first wanted byte, so reading length bytes gives just that part.
  if (!answer.file) return answer.page;
  std::string out(answer.length, '\0');
  // Cuts the text to what was really read, so a file shorter than the promised length shows up as
  // a wrong body. Reading moves the file's position, so a body can be taken once only.
  out.resize(std::fread(out.data(), 1, out.size(), answer.file.get()));
  return out;
}

TEST(StaticFiles, TargetPathDecodesOnceAndRefusesEscapes) {
  using Segments = std::vector<std::string>;
  // A refused value of 0 means the path is accepted. Paths that climb above the root get 404,
  // however the dots and separators are written; targets that can't be read as a path get 400.
  const struct {
    std::string target;
    Segments segments;
    std::uint16_t refused = 0;
    // True when the path ends with a slash or is empty, as for a full URL with only a host.
    bool folder = false;
  } cases[] = {
      {"/", {}, 0, true},
      {"/a/b.txt", {"a", "b.txt"}},
      {"/a//./b/", {"a", "b"}, 0, true},
      {"/a%20b/%C3%A1.txt", {"a b", "\xC3\xA1.txt"}},
      {"/%252e%252e/x", {"%2e%2e", "x"}},  // decoded once: a plain name
      {"/a%2fb%5Cc", {"a", "b", "c"}},     // encoded separators still separate
      {"/a?x=/../..#y", {"a"}},
      {"http://h.example/a/b?c", {"a", "b"}},
      {"HTTPS://h.example", {}, 0, true},
      {"/..", {}, 404},
      {"/../x", {}, 404},
      {"/%2e%2e/x", {}, 404},
      {"/%2E%2e/x", {}, 404},
      {"/..%2fx", {}, 404},
      {"/.%2e/x", {}, 404},
      {"/%2e%2e%5cx", {}, 404},
      {"/a\\..\\x", {}, 404},
      {"/a/../../x", {}, 404},
      {"http://h/../x", {}, 404},
      {"/%00", {}, 400},
      {std::string("/a\0b", 4), {}, 400},
      {"/%", {}, 400},
      {"/%4", {}, 400},
      {"/%zz", {}, 400},
      {"a.txt", {}, 400},
      {"*", {}, 400},
      {"://x/a", {}, 400},
  };
  for (const auto& c : cases) {
    const auto got = target_path(c.target);
    if (c.refused != 0) {
      EXPECT_FALSE(got.ok()) << c.target;
      // EXPECT_FALSE doesn't stop the test, so this guard keeps error() from being called on an
      // accepted path.
      if (!got.ok()) {
        EXPECT_EQ(got.error(), c.refused) << c.target;
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.target;
    EXPECT_EQ(got->segments, c.segments) << c.target;
    EXPECT_EQ(got->folder, c.folder) << c.target;
  }
  // The query keeps its "?" and stays undecoded, so a redirect can append it as it is.
  EXPECT_EQ(target_path("/sub?x=1&y").value().query, "?x=1&y");
}

TEST(StaticFiles, ContentTypeByExtension) {
  // Only the part after the last dot counts, in either case: "app.js.map" is JSON and
  // "archive.tar.gz" is plain bytes. A name without a dot, or with only a leading one, has no
  // extension, so "html" alone is no page.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml; charset=utf-8"},
      {"f.xml", "application/xml; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"p.PNG", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"p.jpeg", "image/jpeg"},
      {"p.gif", "image/gif"},
      {"p.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"m.wasm", "application/wasm"},
      {"d.pdf", "application/pdf"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"html", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(StaticFiles, HttpDates) {
  const sys_seconds when = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(http_date(when), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), when);
  // A round trip a few minutes before signed 32-bit seconds run out, at 03:14:07 that day.
  EXPECT_EQ(parse_http_date(http_date(sys_days{2038y / January / 19} + 3h)), sys_days{2038y / January / 19} + 3h);
  // Only the one fixed form is read. The two older HTTP forms, a one-digit day, days and hours
  // that don't exist, and a zone other than GMT all give no date.
  for (const char* other :
       {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 6 Nov 1994 08:49:37 GMT", ""})
    EXPECT_EQ(parse_http_date(other), std::nullopt) << other;
}

TEST(StaticFiles, RangeChoices) {
  using R = ByteRange;
  // Both ends are inclusive, so the last byte of a 13-byte file is 12. "-6" means the final six:
  // 13 - 6 = 7, hence 7 to 12. Ends past the file are cut to it. A well-formed range with no byte
  // in the file is unsatisfiable, while a malformed header is ignored and gives the whole file.
  const struct {
    const char* header;
    // Needs 64 bits: one row starts at 4294967296, which is 2^32, in a file of 5 GiB. A start too
    // large even for 64 bits counts as malformed, not as past the end.
    std::uint64_t size;
    ByteRange expected;
  } cases[] = {
      {"bytes=0-4", 13, {R::Part, 0, 4}},
      {"bytes=7-", 13, {R::Part, 7, 12}},
      {"bytes=-6", 13, {R::Part, 7, 12}},
      {"bytes=-100", 13, {R::Part, 0, 12}},
      {"bytes=5-100", 13, {R::Part, 5, 12}},
      {"Bytes=12-12 ", 13, {R::Part, 12, 12}},
      {"bytes = 1-2", 13, {R::Whole}},
      {"bytes=13-", 13, {R::Unsatisfiable}},
      {"bytes=13-20", 13, {R::Unsatisfiable}},
      {"bytes=-0", 13, {R::Unsatisfiable}},
      {"bytes=0-", 0, {R::Unsatisfiable}},
      {"bytes=-5", 0, {R::Unsatisfiable}},
      {"bytes=4294967296-", 5368709120, {R::Part, 4294967296, 5368709119}},
      {"bytes=0-1,3-4", 13, {R::Whole}},  // several ranges: the whole file
      {"bytes=4-2", 13, {R::Whole}},
      {"bytes=a-b", 13, {R::Whole}},
      {"bytes=+1-2", 13, {R::Whole}},
      {"bytes=-", 13, {R::Whole}},
      {"bytes=99999999999999999999-", 13, {R::Whole}},
      {"items=0-4", 13, {R::Whole}},
      {"0-4", 13, {R::Whole}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_range(c.header, c.size), c.expected) << c.header;
}

TEST(StaticFiles, NamesAreEncodedForUrlsAndPages) {
  // "/" and ":" are encoded too, so a file's name stays a single path segment and can't be read as
  // a scheme.
  EXPECT_EQ(url_encode("a b/c?d#e%f:g"), "a%20b%2Fc%3Fd%23e%25f%3Ag");
  EXPECT_EQ(url_encode("Az09-._~"), "Az09-._~");
  // Each UTF-8 byte is encoded by itself, in upper-case hex.
  EXPECT_EQ(url_encode("\xC3\xA1"), "%C3%A1");
}

TEST(StaticFiles, ServesFilesWithTheirHeaders) {
  const SampleFolder folder;
  // The second argument switches folder listings on; for a plain file it plays no part here.
  const FileAnswer a = answer_file_request(folder.root, false, get("/a.txt"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body_of(a), kHello);
  EXPECT_EQ(a.length, std::string(kHello).size());
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(parse_http_date(a.header("Last-Modified")).has_value()) << a.header("Last-Modified");
  EXPECT_TRUE(a.header("ETag").starts_with('"') && a.header("ETag").ends_with('"')) << a.header("ETag");
  EXPECT_FALSE(a.close);
  // HEAD: the same length and headers, and no file opened.
  const FileAnswer h = answer_file_request(folder.root, false, head("/a.txt"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.length, a.length);
  // Compares the whole header list, so a header given for only one of the two methods fails here.
  EXPECT_EQ(h.headers, a.headers);
  EXPECT_FALSE(h.file);
  // The tag follows the file's size and time.
  std::filesystem::last_write_time(folder.root / "a.txt", std::filesystem::last_write_time(folder.root / "a.txt") - 1h);
  // The size is unchanged, so only the time, set one hour back, can make the tag differ.
  EXPECT_NE(answer_file_request(folder.root, false, get("/a.txt")).header("ETag"), a.header("ETag"));
}

TEST(StaticFiles, FoldersGetTheirIndexARedirectOrAListing) {
  const SampleFolder folder;
  // A null body means the body isn't checked, and an empty location means no redirect. The
  // redirect adds the final slash because relative links in the index would otherwise resolve
  // against the parent folder. The query goes along unchanged, with %2F still encoded.
  const struct {
    const char* target;
    std::uint16_t status;
    const char* body;
    const char* location;
  } cases[] = {
      {"/", 200, "<h1>home</h1>", ""},         {"/sub/", 200, "sub index", ""},
      {"/sub", 301, nullptr, "/sub/"},         {"/sub?x=1&y=%2F", 301, nullptr, "/sub/?x=1&y=%2F"},
      {"//sub", 301, nullptr, "/sub/"},  // never "//sub/": another host to a browser
      {"http://h/sub", 301, nullptr, "/sub/"}, {"/empty", 301, nullptr, "/empty/"},
      {"/empty/", 404, nullptr, ""},  // no index, no listing
      {"/a.txt/", 404, nullptr, ""},           {"/missing", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    const FileAnswer answer = answer_file_request(folder.root, false, get(c.target));
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(body_of(answer), c.body) << c.target;
    }
    // Checked for every row, so an answer that isn't a redirect must not carry a Location either.
    EXPECT_EQ(answer.header("Location"), c.location) << c.target;
  }
  EXPECT_EQ(answer_file_request(folder.root, false, get("/")).header("Content-Type"), "text/html; charset=utf-8");
}

TEST(StaticFiles, ListingEscapesNamesWhenOn) {
  const SampleFolder folder;
  // The same folder gives 404 in the test above; only the switch differs.
  const FileAnswer answer = answer_file_request(folder.root, true, get("/empty/"));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
  const std::string page = body_of(answer);
  EXPECT_NE(page.find("<title>Thư mục /empty/</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"../\">../</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << page;
  // One name is written in two ways: percent-encoded in the link, and with HTML entities in the
  // text. Neither form could stand in for the other.
  EXPECT_NE(page.find("<a href=\"%3Cx%3E%26%27.txt\">&lt;x&gt;&amp;&#39;.txt</a>"), std::string::npos) << page;
  // With the colon encoded, a browser takes this as a relative file name and not as a script to
  // run.
  EXPECT_NE(page.find("<a href=\"javascript%3Aalert%281%29\">"), std::string::npos) << page;
  // Folders are linked with their slash, which spares the visitor a redirect.
  EXPECT_NE(page.find("<a href=\"inner/\">inner/</a>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<x>"), std::string::npos) << page;
  // A folder with an index still gets the index.
  EXPECT_EQ(body_of(answer_file_request(folder.root, true, get("/sub/"))), "sub index");
  // A folder outside, through a link, is not listed.
  EXPECT_EQ(answer_file_request(folder.root, true, get("/dir_out/")).status, 404);
}

// Names with control bytes are listed as visible escapes: the raw bytes
// could retitle or recolour a terminal that shows the page's source.
TEST(StaticFiles, ListingShowsControlBytesOfNamesAsEscapes) {
  const SampleFolder folder;
  // A hex escape in a C++ literal takes in every hex digit that follows. Here "]" and "." end the
  // escapes; a name going on with a letter from a to f would need a split literal.
  folder.base.write("public/ctl/\x1b]0;owned\x07.txt", "");
  folder.base.write("public/ctl/red\x1b[31m\x7f.txt", "");
  const std::string page = body_of(answer_file_request(folder.root, true, get("/ctl/")));
  for (const char raw : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(page.find(raw), std::string::npos) << page;
  // The doubled backslash expects the four visible characters \x1b in the page, not the byte.
  EXPECT_NE(page.find(">\\x1b]0;owned\\x07.txt</a>"), std::string::npos) << page;
  EXPECT_NE(page.find(">red\\x1b[31m\\x7f.txt</a>"), std::string::npos) << page;
  // The link still encodes the real bytes, so it leads to the file although the text shows
  // escapes.
  EXPECT_NE(page.find("href=\"%1B%5D0%3Bowned%07.txt\""), std::string::npos) << page;
}

TEST(StaticFiles, ConditionalRequestsGetNotModified) {
  const SampleFolder folder;
  const FileAnswer first = answer_file_request(folder.root, false, get("/a.txt"));
  const std::string etag(first.header("ETag")), modified(first.header("Last-Modified"));
  // HTTP dates count whole seconds, so one second is the smallest step that makes the file look
  // newer.
  const std::string earlier = http_date(*parse_http_date(modified) - 1s);
  // If-None-Match compares weakly: a W/ prefix doesn't matter, one match in a list is enough, and
  // "*" matches any existing file. For If-Modified-Since, a date equal to or after the file's
  // gives 304, and one that can't be read is ignored.
  const struct {
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_modified_since;
    std::uint16_t status;
  } cases[] = {
      {etag, std::nullopt, 304},
      {"W/" + etag, std::nullopt, 304},
      {"\"other\", " + etag, std::nullopt, 304},
      {"*", std::nullopt, 304},
      {"\"other\"", std::nullopt, 200},
      {std::nullopt, modified, 304},
      {std::nullopt, http_date(*parse_http_date(modified) + 1h), 304},
      {std::nullopt, earlier, 200},
      {std::nullopt, "not a date", 200},
      {"\"other\"", modified, 200},  // If-None-Match decides when both are given
  };
  for (const auto& c : cases) {
    FileRequest request = get("/a.txt");
    request.if_none_match = c.if_none_match;
    request.if_modified_since = c.if_modified_since;
    const FileAnswer answer = answer_file_request(folder.root, false, request);
    EXPECT_EQ(answer.status, c.status) << c.if_none_match.value_or("-") << " " << c.if_modified_since.value_or("-");
    // The checks below hold for 304 only: nothing to send and no file opened, but the tag is
    // repeated.
    if (answer.status != 304) continue;
    EXPECT_FALSE(answer.has_body);
    EXPECT_FALSE(answer.file);
    EXPECT_EQ(answer.header("ETag"), etag);
  }
}

TEST(StaticFiles, RangesAnswerPartOfTheFile) {
  const SampleFolder folder;
  const std::string etag(answer_file_request(folder.root, false, get("/a.txt")).header("ETag"));
  const struct {
    const char* range;
    std::optional<std::string> if_range;
    std::uint16_t status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", std::nullopt, 206, "hello", "bytes 0-4/13"},
      {"bytes=7-", std::nullopt, 206, "world\n", "bytes 7-12/13"},
      {"bytes=-6", std::nullopt, 206, "world\n", "bytes 7-12/13"},
      {"bytes=0-1,3-4", std::nullopt, 200, kHello, ""},
      {"bytes=13-", std::nullopt, 416, nullptr, "bytes */13"},
      {"bytes=-0", std::nullopt, 416, nullptr, "bytes */13"},
      {"bytes=0-4", etag, 206, "hello", "bytes 0-4/13"},
      {"bytes=0-4", "\"stale\"", 200, kHello, ""},
      {"bytes=0-4", "W/" + etag, 200, kHello, ""},  // If-Range compares strongly
  };
  for (const auto& c : cases) {
    FileRequest request = get("/a.txt");
    request.range = c.range;
    request.if_range = c.if_range;
    const FileAnswer answer = answer_file_request(folder.root, false, request);
    EXPECT_EQ(answer.status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(body_of(answer), c.body) << c.range;
    }
    // Rows with status 200 expect an empty value: a whole file must not claim to be a part.
    EXPECT_EQ(answer.header("Content-Range"), c.content_range) << c.range;
  }
  // HEAD ignores Range.
  FileRequest request = head("/a.txt");
  // A range that would give a GET 206.
  request.range = "bytes=0-4";
  EXPECT_EQ(answer_file_request(folder.root, false, request).status, 200);
}

TEST(StaticFiles, OnlyGetAndHead) {
  const SampleFolder folder;
  // Method names are case-sensitive, so "get" is refused like the others.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    FileRequest request = get("/a.txt");
    request.method = method;
    const FileAnswer answer = answer_file_request(folder.root, false, request);
    EXPECT_EQ(answer.status, 405) << method;
    EXPECT_EQ(answer.header("Allow"), "GET, HEAD") << method;
    // The refusal leaves the connection open for further requests.
    EXPECT_FALSE(answer.close) << method;
  }
}

TEST(StaticFiles, ErrorPagesAreShortAndVietnamese) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {400, "400 - Yêu cầu không hợp lệ"},
      {404, "404 - Không tìm thấy"},
      {405, "405 - Phương thức không được hỗ trợ"},
      {413, "413 - Nội dung yêu cầu quá lớn"},
      {416, "416 - Khoảng byte yêu cầu không hợp lệ"},
      {431, "431 - Phần đầu yêu cầu quá lớn"},
  };
  for (const auto& [status, title] : cases) {
    const FileAnswer answer = error_answer(status);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(answer.page.find(std::string("<h1>") + title + "</h1>"), std::string::npos) << answer.page;
    // The length counts bytes, not letters: the Vietnamese text takes several bytes for many of
    // its letters.
    EXPECT_EQ(answer.length, answer.page.size());
    // Of these statuses, 400, 413 and 431 also end the connection; 404, 405 and 416 leave it open.
    EXPECT_EQ(answer.close, status == 400 || status == 413 || status == 431) << status;
  }
}

}  // namespace
}  // namespace orvantis::client
