/*
 * Settles whether tunnels run through Pangolin or natively, from the requested mode, two option
 * flags and, when still needed, a status request. An explicit Pangolin request is honoured or
 * becomes an error, while auto ends up native whenever Pangolin isn't confirmed. A native answer
 * from backend_for_origins makes resolve_backend finish without a request.
 */
#include "cli/backend_choice.hpp"

#include "control/api.hpp"
#include "platform/console.hpp"

namespace orvantis::cli {

boost::asio::awaitable<Result<bool>> resolve_backend(config::ControlAuth auth, BackendMode mode, bool edge_addr_given,
                                                     bool control_url_given, PangolinStatusProbe probe) {
  if (!probe) probe = control::fetch_pangolin_status;
  switch (mode) {
    case BackendMode::Native: co_return false;
    case BackendMode::Pangolin: {
      auto status = co_await probe(auth, kPangolinProbeTimeout);
      // Unlike in auto, a failed probe is handed on as an error, so an explicit choice never turns
      // native silently.
      if (!status) co_return std::move(status).error();
      if (status->enabled) co_return true;
      co_return Error("Control Plane tại " + auth.control_url + " hiện chưa bật backend Pangolin (backend='" +
                      status->backend + "').");
    }
    case BackendMode::Auto: break;
  }
  // An Edge address alone settles auto as native; with a control URL as well, the probe still
  // decides.
  if (edge_addr_given && !control_url_given) co_return false;
  // Any failure of the probe quietly means native.
  auto status = co_await probe(auth, kAutoProbeTimeout);
  co_return status.ok() && status->enabled;
}

Result<BackendMode> backend_for_origins(BackendMode mode, bool has_origins) {
  if (!has_origins || mode == BackendMode::Native) return mode;
  if (mode == BackendMode::Pangolin) {
    return Error(
        "Tùy chọn dịch vụ cục bộ (https://, unix:, thư mục, sửa tiêu đề, PROXY protocol) chỉ dùng được ở chế độ "
        "native: bỏ --backend pangolin hoặc dùng --backend native.");
  }
  return BackendMode::Native;
}

Result<bool> up_keeps_pangolin(BackendMode mode, bool all_http) {
  // This holds for Native too, so the mode must already have been resolved to Pangolin.
  if (all_http) return true;
  if (mode == BackendMode::Pangolin) {
    return Error(
        "Chế độ --backend pangolin chỉ hỗ trợ HTTP tunnel trong orvantis.toml (hãy dùng `orvantis private` cho "
        "LAN/CIDR hoặc `--backend native` cho TCP/UDP).");
  }
  console::err("[Orvantis] orvantis.toml chứa đường hầm TCP/UDP; tự động dùng chế độ Yamux native.\n");
  return false;
}

}  // namespace orvantis::cli
