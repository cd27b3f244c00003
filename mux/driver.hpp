#pragma once
// The task that owns one Yamux connection. The session asks it for outbound
// streams through a bounded request queue (each request carries a one-shot
// reply) and receives the peer's streams from a bounded inbound queue.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

#include "mux/one_shot.hpp"
#include "mux/session.hpp"
#include "platform/change_feed.hpp"

namespace orvantis::mux {

inline constexpr std::size_t request_queue_size = 32;
inline constexpr std::size_t inbound_queue_size = 256;

struct OpenRequest {
  ReplySender<Result<Stream>> reply;
};

using RequestQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OpenRequest)>;
using InboundQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Stream)>;

struct DriverQueues {
  std::shared_ptr<RequestQueue> requests;
  std::shared_ptr<InboundQueue> inbound;
};

DriverQueues make_driver_queues(const boost::asio::any_io_executor& ex,
                                std::size_t requests = request_queue_size,
                                std::size_t inbound = inbound_queue_size);

// Runs until the connection ends, `stop` or `shutdown` is raised, or the request
// queue is closed. On the way out it closes both queues and the connection.
boost::asio::awaitable<void> yamux_driver(Session session, DriverQueues queues, Signal stop, Signal shutdown);

// Asks the driver for one new outbound stream.
boost::asio::awaitable<Result<Stream>> request_stream(RequestQueue& requests);

}  // namespace orvantis::mux
