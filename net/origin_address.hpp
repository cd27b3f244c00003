#pragma once
// Where a tunnel's local service is and how its certificate is checked: plain
// values, free of Asio, for the option readers and the inspector.

#include <filesystem>
#include <optional>
#include <string>

namespace orvantis::net {

enum class OriginKind { Tcp, Tls, Unix, Folder };

// What a TCP origin is told of the visitor before its first byte.
enum class ProxyProtocol { None, V1, V2 };

struct OriginAddress {
  OriginKind kind = OriginKind::Tcp;
  std::string host;            // Tcp, Tls: without brackets for IPv6
  std::string port;            // Tcp, Tls: decimal
  std::filesystem::path path;  // Unix: the socket; Folder: the folder (absolute)
  bool operator==(const OriginAddress&) const = default;
};

// How an HTTPS origin's certificate is checked: against the system roots and
// `ca_file`, for `server_name` (else the host), or not at all.
struct OriginTls {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::string> server_name;
  bool insecure = false;
  bool operator==(const OriginTls&) const = default;
};

}  // namespace orvantis::net
