#pragma once
// A folder served by the client itself, for a tunnel whose local target is a
// folder: GET and HEAD of its files, nothing outside it.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "client/http_edit.hpp"
#include "mux/session.hpp"
#include "platform/error.hpp"
#include "proto/stream_header.hpp"

namespace orvantis::inspector {
class InspectorStore;
class SessionStats;
}  // namespace orvantis::inspector

namespace orvantis::client {

struct FolderOptions {
  std::filesystem::path root;                // absolute
  bool listing = false;                      // list a folder that has no index.html
  const RequestCheck* check = nullptr;       // the tunnel's access rules, when it has some
  inspector::SessionStats* stats = nullptr;  // counts heads that came too late
};

// Answers the visitor's requests on `stream` (keep-alive) until it closes or
// asks to; each exchange goes to `store` when one is given.
boost::asio::awaitable<Status> serve_folder(mux::Stream& stream, const FolderOptions& options,
                                            const proto::TcpStream& header, inspector::InspectorStore* store);

}  // namespace orvantis::client
