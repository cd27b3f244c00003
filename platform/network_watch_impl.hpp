#pragma once
// The system's part of NetworkWatch, one file per platform.

#include "platform/network_watch.hpp"

namespace orvantis::platform {

class SystemNetworkWatch : public NetworkWatch {
 public:
  const Signal& stopped() const { return stopped_; }
  void bump() { changed(); }

 protected:
  Signal stopped_;
};

// Never fails: without the system's notification the watch only stops.
std::shared_ptr<SystemNetworkWatch> start_system_watch(const boost::asio::any_io_executor& ex);

}  // namespace orvantis::platform
