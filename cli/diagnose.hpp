#pragma once
// `orvantis diagnose`: each step of a connection in order (proxy, DNS, TCP,
// TLS, the Edge's hello, the Control Plane, the clock, the local targets), its
// time and its result. Opens no tunnel and never prints the token.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

struct DiagnoseStep {
  std::string step;  // "dns", "tcp", ...: stable names for scripts
  bool ok = false;
  std::int64_t ms = 0;
  std::string detail;
};

std::string diagnose_table(const std::vector<DiagnoseStep>& steps);
std::string diagnose_json(const std::vector<DiagnoseStep>& steps);

// The clock step from the local and the server's time, in seconds since 1970.
DiagnoseStep clock_step(std::int64_t local, std::int64_t server);

// Fails (status 1) when any step failed.
boost::asio::awaitable<Status> run_diagnose(const Cli& cli, const command::Diagnose& args,
                                            const std::filesystem::path& creds_path);

}  // namespace orvantis::cli
