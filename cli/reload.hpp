#pragma once
// `up` reads its project file again (SIGHUP, POST /api/reload): the new
// tunnels go to the running session, a broken file keeps the running ones.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <functional>
#include "client/session_options.hpp"
#include "platform/error.hpp"

namespace orvantis::cli {

// The one line that says what a reload changed ("" when nothing did).
std::string reload_summary(const client::TunnelSet& running, const client::TunnelSet& loaded);

class ProjectReload {
 public:
  // `read` reads the file as `up` does, with its errors.
  using Reader = std::function<Result<client::TunnelSet>()>;
  ProjectReload(std::filesystem::path config, client::TunnelSet running, Reader read);

  // The session follows this feed.
  const std::shared_ptr<client::TunnelUpdates>& updates() const { return updates_; }

  // Reads the file as `up` does; prints the summary line, or logs the error
  // `up` would stop with and keeps the running tunnels. Safe from any thread.
  Result<std::string> reload();

 private:
  std::filesystem::path config_;
  Reader read_;
  std::shared_ptr<client::TunnelUpdates> updates_;
  std::mutex mutex_;
};

}  // namespace orvantis::cli
