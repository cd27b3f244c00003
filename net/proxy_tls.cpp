// The Edge through an https:// proxy: TLS to the proxy, CONNECT inside it,
// then the Edge's own TLS inside that tunnel.
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/proxy.hpp"
#include "net/proxy_impl.hpp"
#include "net/root_store.hpp"
#include "net/tls_client.hpp"
#include "net/tls_probe.hpp"
#include "platform/text.hpp"

namespace orvantis::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace detail;
using ProxyTls = asio::ssl::stream<tcp::socket>;

// The proxy's certificate is checked like any server's: our roots and SSL_CERT_FILE.
Result<std::shared_ptr<asio::ssl::context>> proxy_tls_config() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A failure to load the roots stops here, before any connection is made, because the
  // verification set below would have nothing to check against.
  if (auto roots = install_trusted_roots(SSL_CTX_get_cert_store(native)); !roots) return roots.error();
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> tunnel_steps(ProxyTls& outer, const ProxyUrl& proxy,
                                                                  asio::ssl::context& edge_tls,
                                                                  const std::string& edge_addr, bool insecure,
                                                                  TlsFacts* facts) {
  if (auto prepared = prepare_tls_connection(outer.native_handle(), tls_server_name(proxy.host), false); !prepared)
    co_return proxy_error(proxy, prepared.error().message());
  auto [pec] = co_await outer.async_handshake(asio::ssl::stream_base::client, platform::kNoThrow);
  if (pec) co_return proxy_error(proxy, "lỗi bắt tay TLS với proxy: " + pec.message());
  const std::string host = host_of_edge_addr(edge_addr);
  const auto port = text::parse_decimal_u16(text::split_at_last_colon(edge_addr).after.value_or(std::string_view()));
  if (auto opened = co_await http_connect(outer, proxy, host, port.value_or(0)); !opened) co_return opened.error();
  asio::ssl::stream<ProxyTls> inner(std::move(outer), edge_tls);
  if (auto prepared = prepare_tls_connection(inner.native_handle(), tls_server_name(edge_addr), insecure); !prepared)
    co_return prepared.error();
  auto [ec] = co_await inner.async_handshake(asio::ssl::stream_base::client, platform::kNoThrow);
  if (ec) co_return Error("lỗi bắt tay TLS 1.3 với Edge qua proxy: " + ec.message());
  if (facts) *facts = tls_facts(inner.native_handle());
  co_return make_byte_stream(std::move(inner));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ByteStream>>> tls_connect_via_https_proxy(
    const ProxyUrl& proxy, asio::ssl::context& edge_tls, std::string edge_addr, bool insecure_dev_tls,
    platform::Clock::TimePoint deadline, std::function<void(tcp::socket&)> on_connected, TlsFacts* facts) {
  auto config = proxy_tls_config();
  if (!config) co_return config.error();
  auto connected = co_await connect_to_proxy(proxy, deadline);
  if (!connected) co_return connected.error();
  if (on_connected) on_connected(*connected);
  ProxyTls outer(std::move(*connected), **config);
  auto steps = tunnel_steps(outer, proxy, edge_tls, edge_addr, insecure_dev_tls, facts);  // named: the GCC 12 rule
  auto raced = co_await (std::move(steps) || platform::sleep_for(left_until(deadline)));
  if (raced.index() == 1) co_return proxy_error(proxy, "không trả lời kịp");
  co_return std::move(std::get<0>(raced));
}

}  // namespace orvantis::net
