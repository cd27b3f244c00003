/*
 * Hashes files and unpacks gzip data to disk in fixed-size pieces, so memory use does not grow
 * with the file. In inflate_to_file, inflate_gzip hands each output piece to a callback that feeds
 * the hash and then writes the file, so digest and contents come from one pass. Stream failures
 * take their text from errno, which is cleared before the operations so that an older value is not
 * reported.
 */
#include "pangolin/newt_file.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/atomic_file.hpp"

namespace orvantis::pangolin {
namespace {

constexpr std::size_t kInputChunk = 32 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  // Finishes the digest, so it may be called once, after the last update.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      // High half first: byte 0x3f gives "3f".
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

Error last_io_error() { return errno != 0 ? platform::errno_error(errno) : Error("lỗi ghi tệp"); }

// One gzip member, fed 32 KiB at a time; each output piece goes to `sink`.
template <class Sink>
Status inflate_gzip(std::span<const unsigned char> gzip, Sink&& sink) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("không khởi tạo được bộ giải nén gzip");
  // Frees zlib's state on each way out, including a failed sink.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::vector<unsigned char> out(kPiece);
  std::size_t offset = 0;
  for (;;) {
    // Refills only when zlib has used up the last chunk; replacing it earlier would lose input.
    if (z.avail_in == 0 && offset < gzip.size()) {
      const std::size_t n = std::min(kInputChunk, gzip.size() - offset);
      z.next_in = const_cast<unsigned char*>(gzip.data() + offset);
      z.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    // Each round offers the whole buffer again, as the sink has already taken the previous piece.
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = out.size() - z.avail_out;
    if (produced > 0) {
      if (Status s = sink(out.data(), produced); !s) return s;
    }
    // Success comes only from zlib's end-of-stream result, so data that stops early can't pass for
    // complete.
    if (rc == Z_STREAM_END) return {};
    // Z_BUF_ERROR means no progress was possible. With no input left the data is cut short; an
    // empty span ends up here in the first round.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && offset >= gzip.size()) return Error("unexpected end of file");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Error(z.msg != nullptr ? z.msg : "corrupt gzip stream");
  }
}

}  // namespace

Error fs_error(const std::error_code& ec) { return platform::os_error(ec); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return last_io_error();
  Sha256 sha;
  std::vector<char> buf(kPiece);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets eof, but gcount still tells how much arrived:
    // 100,000 bytes come as 65,536 and then 34,464.
    sha.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // If the loop stopped for a reason other than end of file, the digest covers only part of the
  // file and is not returned.
  if (in.bad() || !in.eof()) return last_io_error();
  return sha.hex();
}

Result<std::string> inflate_to_file(std::span<const unsigned char> gzip, const std::filesystem::path& out_path,
                                    const std::filesystem::path& shown_as) {
  const auto write_failed = [&] { return platform::file_write_error(shown_as, last_io_error()); };
  errno = 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) return write_failed();
  Sha256 sha;
  Status copied = inflate_gzip(gzip, [&](const unsigned char* data, std::size_t size) -> Status {
    sha.update(data, size);
    errno = 0;
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return write_failed();
    return {};
  });
  if (copied) {
    errno = 0;
    // Closing flushes what is still buffered, so a full disk may show only here. Without the check
    // a short file would be returned with the digest of the full data.
    out.close();
    if (!out) copied = write_failed();
  }
  if (!copied) {
    // Closed before the removal because Windows does not let go of a file that is still open.
    out.close();
    std::error_code ignored;
    std::filesystem::remove(out_path, ignored);
    return std::move(copied).error();
  }
  return sha.hex();
}

Status make_executable(const std::filesystem::path& path) {
#if defined(_WIN32)
  (void)path;
#else
  using std::filesystem::perms;
  std::error_code ec;
  std::filesystem::permissions(
      path, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, ec);
  if (ec) return fs_error(ec);
#endif
  return {};
}

}  // namespace orvantis::pangolin
