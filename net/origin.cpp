#include "net/origin.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <variant>

#include "net/dial.hpp"
#include "net/root_store.hpp"
#include "net/tls_client.hpp"
#include "platform/no_throw.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace orvantis::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
using UnixSocket = asio::local::stream_protocol::socket;
#else
// Keeps the variant at three alternatives on every platform, so the visiting code needs no second
// form.
struct UnixSocket {};  // no Unix sockets here: connect_origin refuses them
#endif

class OriginStream::Impl {
 public:
  template <class S>
  explicit Impl(S s) : socket(std::move(s)) {}
  std::variant<tcp::socket, TlsSocket, UnixSocket> socket;
};

namespace {

// The stand-in for Unix sockets where there are none.
template <class S>
constexpr bool kNoUnix = std::is_same_v<std::decay_t<S>, UnixSocket> && !std::is_same_v<UnixSocket, tcp::socket> &&
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
                         false;
#else
                         // Here the name is true for the placeholder alone, which lets read and
                         // write compile without calling socket methods it lacks.
                         true;
#endif

// The read, write and close of each kind, through one visit.
template <class F>
decltype(auto) visit_socket(OriginStream::Impl& impl, F&& f) {
  // Every alternative must give the same return type, as std::visit requires; the reading and
  // writing lambdas therefore name theirs explicitly.
  return std::visit(std::forward<F>(f), impl.socket);
}

// No CA file and normal checking gives "0|"; a file /a.pem gives "0|/a.pem". The server name is
// left out because it is applied to each connection, not to the context. A new setting that
// changes the context must be added here, or connections with different settings would share one.
std::string context_key(const OriginTls& tls) {
  return (tls.insecure ? "1|" : "0|") + (tls.ca_file ? platform::path_to_utf8(*tls.ca_file) : std::string());
}

// One context per set of settings for the life of the process: its roots are
// loaded once and sessions are resumed across connections.
Result<std::shared_ptr<asio::ssl::context>> origin_context(const OriginTls& tls) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> contexts;
  // Held while the roots load too, so two first connections with the same settings can't both
  // build a context.
  std::lock_guard lock(mutex);
  const std::string key = context_key(tls);
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // ALPN wire format: a length byte, then the name. The 8 counts the characters of "http/1.1", so
  // the array is 9 bytes with no terminating zero.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn);
  if (tls.insecure) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  } else {
    if (auto roots = install_trusted_roots(SSL_CTX_get_cert_store(native)); !roots) return roots.error();
    if (tls.ca_file) {
      const std::string path = platform::path_to_utf8(*tls.ca_file);
      // Adds to the roots installed above, so an origin may chain to either set. The file is read
      // when the context is built; later edits to it go unnoticed while the cached entry lives.
      if (SSL_CTX_load_verify_locations(native, path.c_str(), nullptr) != 1)
        return Error(openssl_error("không đọc được tệp CA '" + path + "'"));
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  }
  // Reached only when every step above succeeded. A failed setup is not cached, so the next
  // connection tries again, for example after a missing CA file has been put in place.
  contexts.emplace(key, ctx);
  return ctx;
}

asio::awaitable<Result<tcp::socket>> connect_tcp(const OriginAddress& address) {
  const std::string target = text::bracket_ipv6(address.host) + ":" + address.port;
  co_return co_await connect_local_tcp(target);  // named: no temporaries inside co_await (GCC 12)
}

asio::awaitable<Result<OriginStream>> connect_tls(const OriginAddress& address, const OriginTls& tls, OriginAlpn alpn) {
  auto ctx = origin_context(tls);
  if (!ctx) co_return ctx.error();
  auto socket = co_await connect_tcp(address);
  if (!socket) co_return socket.error();
  TlsSocket stream(std::move(*socket), **ctx);
  const std::string name = tls.server_name.value_or(address.host);
  if (auto prepared = prepare_tls_connection(stream.native_handle(), name, tls.insecure); !prepared)
    co_return prepared.error();
  if (alpn == OriginAlpn::Http2) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_set_alpn_protos(stream.native_handle(), kH2, sizeof kH2);
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, platform::kNoThrow);
  if (ec) {
    std::string why = ec.message();
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    co_return Error("bắt tay TLS thất bại: " + why);
  }
  co_return OriginStream(std::make_unique<OriginStream::Impl>(std::move(stream)));
}

asio::awaitable<Result<OriginStream>> connect_unix(const OriginAddress& address) {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  auto ex = co_await asio::this_coro::executor;
  UnixSocket socket(ex);
  const asio::local::stream_protocol::endpoint endpoint(platform::path_to_utf8(address.path));
  auto [ec] = co_await socket.async_connect(endpoint, platform::kNoThrow);
  if (ec)
    co_return Error("không kết nối được tới ổ cắm Unix '" + platform::path_to_utf8(address.path) + "'", {ec.message()});
  co_return OriginStream(std::make_unique<OriginStream::Impl>(std::move(socket)));
#else
  (void)address;
  co_return Error("ổ cắm Unix không được hỗ trợ trên hệ điều hành này");
#endif
}

}  // namespace

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to delete it, and the header only declares that class. A moved-from stream holds null, so
// it may only be destroyed or assigned to.
OriginStream::OriginStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OriginStream::OriginStream(OriginStream&&) noexcept = default;
OriginStream& OriginStream::operator=(OriginStream&&) noexcept = default;
OriginStream::~OriginStream() = default;

asio::awaitable<IoResult> OriginStream::read_some(asio::mutable_buffer buffer) {
  // The lambda is a named local on purpose: its coroutine reaches the captures through the closure
  // object, which has to outlive the co_await below.
  auto read = [&](auto& s) -> asio::awaitable<IoResult> {
    if constexpr (kNoUnix<decltype(s)>) {
      co_return IoResult{asio::error::operation_not_supported, 0};
    } else {
      auto [ec, n] = co_await s.async_read_some(buffer, platform::kNoThrow);
      // A TLS origin that closes without close_notify has still ended its answer.
      if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
      co_return IoResult{ec, n};
    }
  };
  co_return co_await visit_socket(*impl_, read);
}

asio::awaitable<IoResult> OriginStream::write_some(std::span<const asio::const_buffer> buffers) {
  auto write = [&](auto& s) -> asio::awaitable<IoResult> {
    if constexpr (kNoUnix<decltype(s)>) {
      co_return IoResult{asio::error::operation_not_supported, 0};
    } else {
      auto [ec, n] = co_await s.async_write_some(buffers, platform::kNoThrow);
      co_return IoResult{ec, n};
    }
  };
  co_return co_await visit_socket(*impl_, write);
}

asio::awaitable<IoResult> OriginStream::write_all(asio::const_buffer buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    const asio::const_buffer rest = buffer + total;
    auto [ec, n] = co_await write_some(std::span(&rest, 1));
    // Reports what earlier rounds wrote; bytes from the failing call are not counted.
    if (ec) co_return IoResult{ec, total};
    // A short write moves the start forward: of 10 bytes, if 6 are taken, the next round offers
    // the remaining 4. An empty buffer skips the loop and succeeds with 0.
    total += n;
  }
  co_return IoResult{{}, total};
}

asio::awaitable<void> OriginStream::shutdown_send() {
  boost::system::error_code ignored;
  visit_socket(*impl_, [&](auto& s) {
    if constexpr (requires { s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored); })
      s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  });
  co_return;
}

void OriginStream::close() {
  boost::system::error_code ignored;
  visit_socket(*impl_, [&](auto& s) {
    // The placeholder has no lowest_layer, so for it the visit does nothing.
    if constexpr (requires { s.lowest_layer().close(ignored); }) s.lowest_layer().close(ignored);
  });
}

void OriginStream::abort() {
  boost::system::error_code ignored;
  visit_socket(*impl_, [&](auto& s) {
    if constexpr (requires { s.lowest_layer().close(ignored); }) {
      // Linger with a zero timeout makes the close drop unsent data and send a TCP reset instead
      // of a FIN. It has to be set before the close, while the socket is still open.
      s.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ignored);
      s.lowest_layer().close(ignored);
    }
  });
}

std::optional<tcp::endpoint> OriginStream::remote_endpoint() const {
  boost::system::error_code ec;
  std::optional<tcp::endpoint> out;
  std::visit(
      [&](auto& s) {
        if constexpr (requires { tcp::endpoint(s.lowest_layer().remote_endpoint(ec)); }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s.lowest_layer())>, tcp::socket>) {
            auto e = s.lowest_layer().remote_endpoint(ec);
            if (!ec) out = e;
          }
        }
      },
      impl_->socket);
  return out;
}

asio::awaitable<Result<OriginStream>> connect_origin(const OriginAddress& address, const OriginTls& tls,
                                                     OriginAlpn alpn) {
  switch (address.kind) {
    case OriginKind::Tcp: {
      auto socket = co_await connect_tcp(address);
      if (!socket) co_return socket.error();
      co_return OriginStream(std::make_unique<OriginStream::Impl>(std::move(*socket)));
    }
    case OriginKind::Tls: co_return co_await connect_tls(address, tls, alpn);
    case OriginKind::Unix: co_return co_await connect_unix(address);
    case OriginKind::Folder: break;
  }
  co_return Error("thư mục tĩnh không phải là dịch vụ để kết nối");
}

}  // namespace orvantis::net
