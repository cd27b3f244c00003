#pragma once
// Shared by the control tests: run a coroutine to its end, and the process-wide
// test set-up (test CA in SSL_CERT_FILE, no proxy for loopback).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

namespace orvantis::testing {

// On a fresh single-threaded io_context: a call that blocked its thread would
// stall everything else scheduled there.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;  // Result<T> has no empty state for co_spawn to use
  auto done = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::use_future);
  io.run();
  done.get();
  return std::move(*out);
}

// The test CA's PEM path, as SSL_CERT_FILE names it.
std::string test_ca_file();

}  // namespace orvantis::testing
