#pragma once
// Looks at the first chunk of each direction of an HTTP tunnel connection to
// learn what the inspector shows: method, path, Host and status.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvantis::client {

struct RequestHead {
  std::string method;
  std::string path;
  std::optional<std::string> host;
  bool operator==(const RequestHead&) const = default;
};

std::optional<RequestHead> parse_request_head(std::span<const std::uint8_t> chunk);
std::optional<std::uint16_t> parse_status_line(std::span<const std::uint8_t> chunk);

}  // namespace orvantis::client
