/*
 * Builds the client's hello message and works out whether it fits one protocol frame.
 * hello_too_large does not estimate: it encodes the message client_hello makes and compares its
 * length with the limit, and only when that is exceeded does it search for the number of tunnels
 * that fit.
 */
#include "client/hello.hpp"

#include "config/deployment.hpp"
#include "platform/os_name.hpp"
#include "proto/codec.hpp"

namespace orvantis::client {
namespace {

std::size_t hello_size(const std::string& token, const std::vector<proto::TunnelRequest>& requests,
                       std::size_t tunnels) {
  // tunnels must not exceed requests.size(), or the end iterator would pass the vector's end.
  std::vector<proto::TunnelRequest> first(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(tunnels));
  auto payload = proto::encode(client_hello(token, std::move(first)));
  return payload ? payload->size() : 0;
}

}  // namespace

proto::ControlMessage client_hello(const std::string& token, std::vector<proto::TunnelRequest> requests) {
  return proto::ClientHello{token, deployment::kVersion, platform::kOsName, std::move(requests)};
}

std::optional<Error> hello_too_large(const std::string& token, const std::vector<proto::TunnelRequest>& requests) {
  const std::size_t all = requests.size();
  const std::size_t size = hello_size(token, requests, all);
  if (size <= proto::MAX_FRAME_LEN) return std::nullopt;
  // The search relies on the size growing with the number of tunnels. With 5 tunnels of which 3
  // fit, mid goes 2 (fits), 3 (fits), 4 (too large), leaving fit = 3.
  std::size_t fit = 0, over = all;  // hello_size(fit) fits, hello_size(over) does not
  while (over - fit > 1) {
    const std::size_t mid = fit + (over - fit) / 2;
    (hello_size(token, requests, mid) <= proto::MAX_FRAME_LEN ? fit : over) = mid;
  }
  return Error("Quá nhiều tunnel cho một kết nối: ClientHello của " + std::to_string(all) + " tunnel dài " +
               std::to_string(size) + " byte, vượt giới hạn khung " + std::to_string(proto::MAX_FRAME_LEN) +
               " byte; một ClientHello chỉ chứa được " + std::to_string(fit) +
               " tunnel đầu tiên. Hãy chia các tunnel ra nhiều tệp cấu hình.");
}

}  // namespace orvantis::client
