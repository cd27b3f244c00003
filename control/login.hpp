#pragma once
// `orvantis login`: with a token (checked against /api/v1/me) or through the
// device-code flow. The credentials file is written only once login succeeded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace orvantis::control {

// The device flow's pace; tests shorten it, the product uses the defaults.
struct DeviceLoginTiming {
  std::chrono::milliseconds poll_interval{2'000};
  std::chrono::milliseconds minimum_wait{10'000};
};

boost::asio::awaitable<Status> login_with_token(std::string base_url, std::string edge_addr, std::string token,
                                                std::filesystem::path creds_path);

boost::asio::awaitable<Status> device_login(std::string base_url, std::string edge_addr,
                                            std::filesystem::path creds_path, DeviceLoginTiming timing = {});

// What the subcommand gets from the command line, before the stored file is read.
struct LoginInputs {
  std::optional<std::string> token_argument;  // `orvantis login TOKEN`
  std::optional<std::string> token_option;    // global --token / ORVANTIS_TOKEN
  std::optional<std::string> control_url;     // global --control-url / ORVANTIS_CONTROL_URL
  std::optional<std::string> edge_addr;       // global --edge-addr / ORVANTIS_EDGE_ADDR
  std::filesystem::path creds_path;
};

// Resolves token, URL and Edge address (option, then stored file, then default)
// and runs the matching flow.
boost::asio::awaitable<Status> run_login(LoginInputs inputs, DeviceLoginTiming timing = {});

}  // namespace orvantis::control
