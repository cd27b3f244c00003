// TLS under a Yamux connection, driven directly through OpenSSL once Asio has
// done the handshake. Asio's TLS stream moves every record through a 17 KiB
// buffer pair with one system call and one completion per record; here many
// records are sealed into one buffer and sent with one write, and reads take
// whatever the socket has, so a batch of many records costs one system call
// instead of one per record.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "net/tls_stream.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::net {

namespace asio = boost::asio;
using TlsTcp = asio::ssl::stream<asio::ip::tcp::socket>;

namespace {

constexpr std::size_t read_size = 128 * 1024;
constexpr std::size_t seal_size = 256 * 1024;  // plaintext sealed per socket write
constexpr std::size_t pair_size = 17 * 1024;   // Asio's handshake buffer pair

class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(TlsTcp stream)
      : stream_(std::move(stream)), in_(std::make_unique_for_overwrite<std::uint8_t[]>(read_size)) {}

  // Moves the connection onto our own BIOs. False leaves it untouched, for
  // Asio's stream to carry on (a handshake that left state we cannot see).
  bool adopt() {
    SSL* ssl = stream_.native_handle();
    if (!SSL_is_init_finished(ssl)) return false;
    BIO* old = SSL_get_rbio(ssl);
    std::size_t unread = BIO_ctrl_pending(old);
    // Asio only keeps received bytes of its own when the pair is full, and
    // output still in the pair would be lost. Neither happens after a
    // handshake in practice; if it does, Asio's path is still correct.
    if (unread >= pair_size || BIO_ctrl_wpending(old) != 0) return false;
    BIO* rbio = BIO_new(method());
    BIO* wbio = BIO_new(method());
    if (!rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      return false;
    }
    // Records that came in with the end of the handshake are read first.
    while (in_end_ < unread) {
      int n = BIO_read(old, in_.get() + in_end_, static_cast<int>(unread - in_end_));
      if (n <= 0) break;
      in_end_ += static_cast<std::size_t>(n);
    }
    for (BIO* b : {rbio, wbio}) {
      BIO_set_data(b, this);
      BIO_set_init(b, 1);
    }
    SSL_set_bio(ssl, rbio, wbio);
    // Buffers stay allocated while the connection lives (one connection per
    // Edge); whole writes instead of one record per call.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    return true;
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    auto* out = static_cast<std::uint8_t*>(buf.data());
    std::size_t got = 0;
    if (buf.size() == 0) co_return IoResult{{}, 0};
    for (;;) {
      if (closed_) co_return IoResult{asio::error::operation_aborted, got};
      while (got < buf.size()) {
        std::size_t n = 0;
        ERR_clear_error();
        int ok = SSL_read_ex(ssl(), out + got, buf.size() - got, &n);
        if (ok) {
          got += n;
          continue;
        }
        int err = SSL_get_error(ssl(), ok);
        if (err == SSL_ERROR_WANT_READ) break;
        send_now();  // an alert, if OpenSSL queued one
        if (got) co_return IoResult{{}, got};
        if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
        co_return IoResult{ssl_error(), 0};
      }
      send_now();  // a key update answer written while reading
      if (got) co_return IoResult{{}, got};
      // OpenSSL asks for more only once it has taken everything we had.
      std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
      auto space = asio::buffer(in_.get() + in_end_, read_size - in_end_);
      auto [ec, n] = co_await stream_.next_layer().async_read_some(space, platform::kNoThrow);
      if (ec == asio::error::eof) co_return IoResult{asio::ssl::error::stream_truncated, 0};
      if (ec) co_return IoResult{ec, 0};
      in_end_ += n;
    }
  }

  asio::awaitable<IoResult> write(std::array<asio::const_buffer, 2> bufs) override {
    std::size_t total = 0;
    for (auto b : bufs) {
      auto* p = static_cast<const std::uint8_t*>(b.data());
      std::size_t left = b.size();
      while (left) {
        if (closed_) co_return IoResult{asio::error::operation_aborted, total};
        std::size_t n = 0;
        ERR_clear_error();
        if (!SSL_write_ex(ssl(), p, std::min(left, seal_size), &n)) co_return IoResult{ssl_error(), total};
        p += n;
        left -= n;
        total += n;
        if (pending_.size() >= seal_size)
          if (auto ec = co_await flush(); ec) co_return IoResult{ec, total};
      }
    }
    if (auto ec = co_await flush(); ec) co_return IoResult{ec, total};
    co_return IoResult{{}, total};
  }

  TlsTcp release() { return std::move(stream_); }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  SSL* ssl() { return stream_.native_handle(); }

  boost::system::error_code ssl_error() {
    unsigned long e = ERR_get_error();
    if (e == 0) return asio::ssl::error::stream_truncated;
    return {static_cast<int>(e), asio::error::get_ssl_category()};
  }

  // Only the writer awaits socket writes; the reader never does, so a peer
  // that stops reading cannot stall our reads.
  asio::awaitable<boost::system::error_code> flush() {
    while (!pending_.empty()) {
      sending_.swap(pending_);
      writing_ = true;
      auto [ec, n] = co_await asio::async_write(stream_.next_layer(), asio::buffer(sending_), transfer_whole_batch{},
                                                platform::kNoThrow);
      writing_ = false;
      sending_.clear();
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }

  // Output produced while reading goes out without waiting if the socket takes
  // it; otherwise it stays queued, in order, for the writer's next flush.
  void send_now() {
    if (pending_.empty() || writing_ || closed_) return;
    auto& sock = stream_.next_layer();
    boost::system::error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) return;
    std::size_t n = sock.send(asio::buffer(pending_), 0, ec);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : n));
  }

  int bio_read(char* out, int len) {
    std::size_t n = std::min(static_cast<std::size_t>(len), in_end_ - in_pos_);
    if (n == 0) return -1;
    std::memcpy(out, in_.get() + in_pos_, n);
    in_pos_ += n;
    return static_cast<int>(n);
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvantis-mux");
      BIO_meth_set_read(meth, [](BIO* b, char* out, int len) {
        BIO_clear_retry_flags(b);
        int n = static_cast<TlsByteStream*>(BIO_get_data(b))->bio_read(out, len);
        if (n < 0) BIO_set_retry_read(b);
        return n;
      });
      BIO_meth_set_write(meth, [](BIO* b, const char* in, int len) {
        BIO_clear_retry_flags(b);
        auto& out = static_cast<TlsByteStream*>(BIO_get_data(b))->pending_;
        out.insert(out.end(), in, in + len);
        return len;
      });
      BIO_meth_set_ctrl(meth, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return meth;
    }();
    return m;
  }

  TlsTcp stream_;
  std::unique_ptr<std::uint8_t[]> in_;  // not zero-filled: idle connections keep only used pages
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::vector<std::uint8_t> pending_;  // sealed records not yet handed to the socket
  std::vector<std::uint8_t> sending_;  // the records of the write in flight
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ByteStream> make_byte_stream(TlsTcp stream) {
  auto tls = std::make_unique<TlsByteStream>(std::move(stream));
  if (tls->adopt()) return tls;
  return std::make_unique<AsioByteStream<TlsTcp>>(tls->release());
}

}  // namespace orvantis::net
