#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <boost/asio/post.hpp>

#include <mutex>

#include "platform/network_watch_impl.hpp"

namespace orvantis::platform {
namespace {

// NotifyIpInterfaceChange calls back on a system thread; the change goes
// through the watch's executor.
class InterfaceWatch : public SystemNetworkWatch, public std::enable_shared_from_this<InterfaceWatch> {
 public:
  explicit InterfaceWatch(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~InterfaceWatch() override { stop(); }

  void open() {
    self_ = new std::weak_ptr<InterfaceWatch>(weak_from_this());
    if (::NotifyIpInterfaceChange(AF_UNSPEC, &InterfaceWatch::on_change, self_, FALSE, &handle_) != NO_ERROR) {
      handle_ = nullptr;
      delete self_;
      self_ = nullptr;
    }
  }

  void stop() override {
    stopped_.raise();
    std::lock_guard lock(mutex_);
    if (handle_ != nullptr) {
      ::CancelMibChangeNotify2(handle_);  // waits for a callback under way
      handle_ = nullptr;
      delete self_;
      self_ = nullptr;
    }
  }

 private:
  static void WINAPI on_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    auto* weak = static_cast<std::weak_ptr<InterfaceWatch>*>(context);
    if (auto self = weak->lock()) boost::asio::post(self->ex_, [self] { self->bump(); });
  }

  boost::asio::any_io_executor ex_;
  std::mutex mutex_;
  HANDLE handle_ = nullptr;
  std::weak_ptr<InterfaceWatch>* self_ = nullptr;
};

}  // namespace

std::shared_ptr<SystemNetworkWatch> start_system_watch(const boost::asio::any_io_executor& ex) {
  auto watch = std::make_shared<InterfaceWatch>(ex);
  watch->open();
  return watch;
}

}  // namespace orvantis::platform
