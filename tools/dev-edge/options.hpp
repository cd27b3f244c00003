#pragma once
// Command line of the dev Edge.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "proto/control.hpp"

namespace orvantis::dev_edge {

struct Options {
  std::string listen = "127.0.0.1:4443";
  std::string admin = "127.0.0.1:0";
  std::string public_bind = "127.0.0.1";  // where public listeners bind
  std::string public_host = "127.0.0.1";  // what endpoints advertise
  std::uint16_t public_base_port = 0;     // 0: ephemeral ports
  bool allow_remote = false;
  // Off: stream windows grow for fast readers without the connection's budget
  // and the kernel sizes the visitor socket's buffers, so a visitor that does
  // not read can leave megabytes here.
  bool no_back_pressure = false;

  std::string cert_file;  // with key_file; empty: generate a self-signed one
  std::string key_file;
  std::string cert_out;  // write the certificate in use here (PEM), for clients to trust

  std::optional<proto::RejectCode> reject;
  std::string reject_message = "rejected by dev edge";
  std::uint32_t reject_times = 0;  // 0: every hello; n: only the first n
  std::string token;               // non-empty: hellos with another token get Unauthorized

  std::uint16_t heartbeat_secs = 15;
  std::uint64_t speed_bps = 0;
  std::string auth_mode = "none";
  bool free_tier = false;
  std::string edge_code = "dev-local";
  std::optional<std::string> echo_target;  // answer with this local_target instead of the requested one
};

// Parses argv; the error text is meant for stderr (exit status 2). `--help`
// yields an error whose message is the usage text and whose cause is "help".
Result<Options> parse_options(const std::vector<std::string>& args);

std::optional<proto::RejectCode> reject_code_from_name(std::string_view name);

// host:port, with [v6]:port; the host must be a literal address.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Result<HostPort> parse_host_port(std::string_view text);
bool is_loopback_address(std::string_view host);

}  // namespace orvantis::dev_edge
