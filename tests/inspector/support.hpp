#pragma once
// A real inspector server on a loopback port, served by its own thread, and a
// plain Beast client that talks to it.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "inspector/server.hpp"

namespace orvantis::inspector::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using ClientResponse = http::response<http::string_body>;

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : port_(port) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }

  std::string own_host() const { return "127.0.0.1:" + std::to_string(port_); }

  // `host`: absent means our own; empty means no Host header at all.
  ClientResponse send(http::verb method, const std::string& target, std::optional<std::string> host = {}) {
    http::request<http::string_body> request{method, target, 11};
    const std::string value = host.value_or(own_host());
    if (!value.empty()) request.set(http::field::host, value);
    http::write(socket_, request);
    return receive(method == http::verb::head);
  }

  ClientResponse get(const std::string& target) { return send(http::verb::get, target); }

  // A request with the given extra header fields and body, to our own host.
  ClientResponse send_with(http::verb method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::string& body = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, own_host());
    for (const auto& [name, value] : fields) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(socket_, request);
    return receive(method == http::verb::head);
  }

  void send_raw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  ClientResponse receive(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True while the server has neither closed its side nor sent anything (does not block).
  bool still_open() {
    char byte;
    boost::system::error_code ec;
    socket_.non_blocking(true);
    socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    socket_.non_blocking(false);
    return ec == asio::error::would_block;
  }

  // True once the server has closed its side (blocks until it does or sends).
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// The server runs on two threads, like the program's runtime.
class RunningInspector {
 public:
  explicit RunningInspector(std::uint16_t port = 0, std::shared_ptr<SessionStats> session = nullptr,
                            ServerLimits limits = {})
      : stats(std::move(session)), server(start_inspector(io.get_executor(), port, store, shutdown, stats, limits)) {
    if (server) {
      for (auto& t : threads) t = std::thread([this] { io.run(); });
    }
  }
  ~RunningInspector() {
    shutdown.raise();
    join();
  }

  // Returns once every task of the server has ended.
  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  std::uint16_t port() const { return server->port(); }

  asio::io_context io;
  std::shared_ptr<InspectorStore> store = std::make_shared<InspectorStore>();
  Signal shutdown;
  std::shared_ptr<SessionStats> stats;
  std::optional<InspectorServer> server;
  std::thread threads[2];
};

}  // namespace orvantis::inspector::test
