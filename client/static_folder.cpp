#include "client/static_folder.hpp"

namespace orvantis::client {

boost::asio::awaitable<Status> serve_folder(mux::Stream&, const FolderOptions&, const proto::TcpStream&,
                                            inspector::InspectorStore*) {
  co_return Error("thư mục tĩnh chưa được hỗ trợ");
}

}  // namespace orvantis::client
