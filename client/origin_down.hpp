#pragma once
// When the local service does not answer: a short 502 page for an HTTP
// visitor, and one warning per local target per minute on the terminal.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "mux/session.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace orvantis::client {

// True at most once a minute per local target, by the process clock.
bool origin_warning_due(const std::string& local_target);

// The whole answer: status line, headers and the page naming the target and
// the time (no error text: the visitor is not the service's owner). A HEAD
// request gets the headers alone.
std::string origin_down_answer(const std::string& local_target, platform::Clock::WallTime when, bool head_only);

// What the visitor sent until the end of its request head, a bad head (past
// net::kMaxHttpHead included) or the wait (5 s).
boost::asio::awaitable<std::string> read_visitor_head(mux::Stream& stream);

// Reads the visitor's request head (bounded in size and time), answers it
// with the page, and finishes the stream's write side.
boost::asio::awaitable<void> answer_origin_down(mux::Stream& stream, const std::string& local_target);

}  // namespace orvantis::client
