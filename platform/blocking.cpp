#include "platform/blocking.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace orvantis::platform {
namespace {

thread_local const std::atomic<bool>* current_stop_flag = nullptr;

}  // namespace

boost::asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(boost::asio::execution_context& owner)
    : boost::asio::execution_context::service(owner), threads_(4) {}

BlockingPool::~BlockingPool() { stop_and_join(); }

BlockingPool& BlockingPool::of(const boost::asio::any_io_executor& ex) {
  return boost::asio::use_service<BlockingPool>(boost::asio::query(ex, boost::asio::execution::context));
}

void BlockingPool::stop_and_join() {
  stopping_ = true;
  threads_.join();
}

// Called while the owning context is torn down, before its scheduler: results
// posted back meanwhile are queued there and destroyed with it.
void BlockingPool::shutdown() { stop_and_join(); }

void BlockingPool::mark_pool_thread(const std::atomic<bool>* stopping) { current_stop_flag = stopping; }

bool blocking_stop_requested() { return current_stop_flag != nullptr && current_stop_flag->load(); }

}  // namespace orvantis::platform
