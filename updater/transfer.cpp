/*
 * Performs the updater's HTTP requests with libcurl: small texts into memory, files to disk with
 * their SHA-256 computed on the way. Transfer::create sets the options shared by all requests, and
 * each get call then sets its own address, proxy, callback and error buffer on the same handle.
 * For a file, libcurl feeds on_file_chunk, which drives a FileSink, and finish_file closes the
 * file and yields the digest. An HTTP error status is returned as a normal response, so callers
 * must test it.
 */
#include "updater/transfer.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <mutex>

#include "platform/atomic_file.hpp"
#include "platform/capped_text.hpp"
#include "platform/files.hpp"
#include "platform/curl_proxy.hpp"
#include "platform/curl_stop.hpp"
#include "net/proxy.hpp"
#include "net/trust.hpp"

namespace orvantis::updater {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
// Covers the whole request including the body, so a slow download is cut off after three minutes
// even while data still arrives.
constexpr long kTotalTimeoutSeconds = 180;

Error curl_error(CURLcode code, const char* detail) {
  // libcurl may leave the detail buffer empty; its general text for the code is used then.
  return Error(detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code));
}

std::string to_hex(const unsigned char* bytes, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Receives the download: the status decides on the first chunk whether the body
// is kept (written and hashed) or thrown away.
struct FileSink {
  CURL* curl = nullptr;
  std::filesystem::path path;
  // Negative means no open file; discard and finish_file both rely on this.
  int fd = -1;
  // Nonzero marks a local file failure, which libcurl would report only as a write error.
  int os_errno = 0;
  bool decided = false;
  bool keep = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), EVP_MD_CTX_free};

  bool open_file() {
    fd = platform::create_for_writing(path);
    // errno is saved at once, before another call can change it.
    if (fd < 0) os_errno = errno;
    return fd >= 0;
  }
  // libcurl does not pass on the bodies of redirects it follows, so the status seen at the first
  // chunk is the final one. The file is created only on success, so a 404 leaves nothing on disk.
  bool decide() {
    decided = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    keep = is_success(status);
    return !keep || open_file();
  }
  bool write_all(const char* data, std::size_t size) {
    if (platform::write_all(fd, data, size)) return true;
    os_errno = errno;
    return false;
  }
  // Closes and removes a file that must not survive.
  void discard() {
    // Closed before removal, because Windows does not normally delete an open file.
    if (fd >= 0) platform::close_file(fd);
    fd = -1;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, which is how a failed
// open or write ends the download.
std::size_t on_file_chunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const std::size_t bytes = size * count;
  if (!sink->decided && !sink->decide()) return 0;
  // Claiming the chunk as consumed lets an error response finish normally, so its status still
  // reaches the caller.
  if (!sink->keep) return bytes;
  EVP_DigestUpdate(sink->digest.get(), data, bytes);
  return sink->write_all(data, bytes) ? bytes : 0;
}

Result<FileResponse> finish_file(FileSink& sink, long status) {
  // An empty body may never reach the callback. A successful one still needs its file, so it is
  // created here, and the digest is that of zero bytes.
  if (!sink.decided && is_success(status) && !sink.open_file())
    return platform::file_write_error(sink.path, platform::errno_error(sink.os_errno));
  // No file is open here when the body was thrown away, so the status is all there is to return.
  if (sink.fd < 0) return FileResponse{status, false, {}};
  // Syncing first brings out late write errors while the old executable is still in place.
  const int code = platform::sync_and_close(sink.fd);
  // The descriptor is already closed; without this reset, discard would close that number a second
  // time.
  sink.fd = -1;
  if (code != 0) {
    sink.discard();
    return platform::file_write_error(sink.path, platform::errno_error(code));
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sink.digest.get(), hash, &len);
  // The 32 bytes of a SHA-256 give 64 hex digits, the length select_asset demands of the
  // manifest's digest.
  return FileResponse{status, true, to_hex(hash, len)};
}

}  // namespace

Result<Transfer> Transfer::create() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // The global setup runs once per process even with several threads. Its result is kept, so a
  // failure is reported to every later caller as well.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Error(curl_easy_strerror(global));
  Handle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  // Without this, libcurl may use signals for name lookup timeouts, which is unsuitable in a
  // program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  platform::stop_transfer_with_runtime(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Download servers may hand files off to a mirror, but never to plain http.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  const std::string roots = net::trusted_roots_pem();
  // `roots` ends with this function while the handle lives on, so libcurl must take its own copy.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  return Transfer(std::move(handle));
}

Result<TextResponse> Transfer::get_text(const std::string& url) {
  CURL* c = curl_.get();
  TextResponse response;
  char detail[CURL_ERROR_SIZE] = {};
  auto proxy = net::curl_proxy_for_url(url);
  if (!proxy) return proxy.error();
  platform::use_curl_proxy(c, *proxy);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, platform::append_capped);
  platform::CappedText sink{&response.body, kMaxTextBytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  const CURLcode code = curl_easy_perform(c);
  // The handle outlives this call but `detail` does not, so the pointer is cleared on success and
  // failure alike.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before the transfer's code, so that an oversized answer gets this message whatever code
  // the transfer ended with. The shift turns bytes into MiB: 2097152 >> 20 is 2.
  if (sink.too_large)
    return Error("Phản hồi từ " + url + " vượt quá giới hạn " + std::to_string(kMaxTextBytes >> 20) + " MiB");
  if (code != CURLE_OK) return curl_error(code, detail);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<FileResponse> Transfer::get_file(const std::string& url, const std::filesystem::path& file) {
  CURL* c = curl_.get();
  FileSink sink;
  sink.curl = c;
  sink.path = file;
  // The hash is set up before the request, so a failure here leaves no file behind.
  if (!sink.digest || EVP_DigestInit_ex(sink.digest.get(), EVP_sha256(), nullptr) != 1)
    return Error("SHA-256 không khả dụng");
  auto proxy = net::curl_proxy_for_url(url);
  if (!proxy) return proxy.error();
  platform::use_curl_proxy(c, *proxy);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_file_chunk);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  const CURLcode code = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    // A timeout or broken connection can leave a partial file, which must go before the error is
    // returned.
    sink.discard();
    // A failed write is the system's error, not the transfer's.
    if (sink.os_errno != 0) return platform::file_write_error(file, platform::errno_error(sink.os_errno));
    return curl_error(code, detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return finish_file(sink, status);
}

}  // namespace orvantis::updater
