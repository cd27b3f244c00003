#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/reload.hpp"
#include "cli/status.hpp"

namespace orvantis::cli {
namespace {

proto::TunnelRequest request(std::string target, proto::TunnelProtocol protocol = proto::TunnelProtocol::Http) {
  proto::TunnelRequest r;
  r.protocol = protocol;
  r.local_target = std::move(target);
  return r;
}

config::Origin with_header(std::string name, std::string value) {
  config::Origin origin;
  origin.address = {config::OriginKind::Tcp, "127.0.0.1", "3000", {}};
  origin.options.request_header_add.push_back({std::move(name), std::move(value)});
  return origin;
}

TEST(ReloadSummary, SaysWhatChanged) {
  const client::TunnelSet one{{request("127.0.0.1:3000")}, {}};
  const client::TunnelSet edited{{request("127.0.0.1:3000")}, {{"127.0.0.1:3000", with_header("X-Env", "dev")}}};
  const client::TunnelSet two{{request("127.0.0.1:3000"), request("127.0.0.1:22", proto::TunnelProtocol::Tcp)}, {}};
  const client::TunnelSet other{{request("127.0.0.1:22", proto::TunnelProtocol::Tcp)}, {}};
  struct Case {
    const client::TunnelSet &running, &loaded;
    std::string summary;
  };
  const Case cases[] = {
      {one, one, ""},
      {one, edited, "đổi cài đặt dịch vụ cục bộ của 1 tunnel; áp dụng cho kết nối mới, giữ phiên hiện tại"},
      {edited, one, "đổi cài đặt dịch vụ cục bộ của 1 tunnel; áp dụng cho kết nối mới, giữ phiên hiện tại"},
      {one, two, "thêm 1, bỏ 0 tunnel; mở kết nối mới tới Edge (kết nối cũ đóng khi kết nối mới đã sẵn sàng)"},
      {two, other, "thêm 0, bỏ 1 tunnel; mở kết nối mới tới Edge (kết nối cũ đóng khi kết nối mới đã sẵn sàng)"},
      // New requests win over new origins: the new connection carries both.
      {edited, two, "thêm 1, bỏ 0 tunnel; mở kết nối mới tới Edge (kết nối cũ đóng khi kết nối mới đã sẵn sàng)"},
  };
  for (const Case& c : cases) EXPECT_EQ(reload_summary(c.running, c.loaded), c.summary);
}

TEST(ProjectReloadFeed, ABrokenFileKeepsTheRunningTunnels) {
  const client::TunnelSet running{{request("127.0.0.1:3000")}, {}};
  Result<client::TunnelSet> next = Error("TOML parse error");
  ProjectReload reload("orvantis.toml", running, [&] { return next; });
  const auto version = reload.updates()->version();

  auto failed = reload.reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "TOML parse error");
  EXPECT_EQ(reload.updates()->version(), version);
  EXPECT_EQ(*reload.updates()->get(), running);

  next = client::TunnelSet{{request("127.0.0.1:3000")}, {}};
  auto same = reload.reload();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "Đã đọc lại orvantis.toml: không có thay đổi.");
  EXPECT_EQ(reload.updates()->version(), version);  // nothing for the session to do

  next = client::TunnelSet{{request("127.0.0.1:4000")}, {}};
  ASSERT_TRUE(reload.reload());
  EXPECT_EQ(reload.updates()->version(), version + 1);
  EXPECT_EQ(reload.updates()->get()->requests.front().local_target, "127.0.0.1:4000");
}

// The sign-ins are made at start: a reload that adds, drops or changes one is
// refused and the running tunnels stay, other edits still apply.
TEST(ProjectReloadFeed, ASignInChangeNeedsARestart) {
  config::Origin signed_in = with_header("X-Env", "dev");
  signed_in.options.oidc.issuer = "https://id.example.vn";
  signed_in.options.oidc.client_id = "web";
  config::Origin other_list = signed_in;
  other_list.options.oidc.allow_email = {"*@example.vn"};
  config::Origin other_header = signed_in;
  other_header.options.request_header_add = {{"X-Env", "prod"}};
  const client::TunnelSet running{{request("127.0.0.1:3000")}, {{"127.0.0.1:3000", signed_in}}};
  Result<client::TunnelSet> next = running;
  ProjectReload reload("orvantis.toml", running, [&] { return next; });
  const auto version = reload.updates()->version();
  for (const client::TunnelSet& changed :
       {client::TunnelSet{{request("127.0.0.1:3000")}, {{"127.0.0.1:3000", other_list}}},
        client::TunnelSet{{request("127.0.0.1:3000")}, {}},
        client::TunnelSet{{request("127.0.0.1:3000"), request("127.0.0.1:4000")},
                          {{"127.0.0.1:3000", signed_in}, {"127.0.0.1:4000", signed_in}}}}) {
    next = changed;
    auto refused = reload.reload();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "đổi cài đặt đăng nhập OIDC (oidc_*) cần khởi động lại orvantis");
    EXPECT_EQ(reload.updates()->version(), version);
  }
  next = client::TunnelSet{{request("127.0.0.1:3000")}, {{"127.0.0.1:3000", other_header}}};
  ASSERT_TRUE(reload.reload());
  EXPECT_EQ(reload.updates()->version(), version + 1);
}

TEST(StatusReport, CombinesTheApiAnswers) {
  const std::string tunnels = R"({"edge_code":"hcm1","connection":"connected","session_id":"s-1",
    "edge_addr":"edge:4443","tunnels":[
      {"tunnel_id":"t1","protocol":"http","public_url":"https://a.example","local_target":"127.0.0.1:3000",
       "auth_mode":"pin","suspended":false,"open_connections":2,"bytes_in":10,"bytes_out":20},
      {"tunnel_id":"t2","protocol":"tcp","public_url":"","local_target":"127.0.0.1:22",
       "auth_mode":"none","suspended":true,"open_connections":1,"bytes_in":1,"bytes_out":2}]})";
  const std::string metrics = "# TYPE orvantis_edge_rtt_seconds gauge\norvantis_edge_rtt_seconds 0.0123\n";

  auto json = status_report(tunnels, metrics, true);
  ASSERT_TRUE(json) << json.error().message();
  const auto j = nlohmann::json::parse(*json);
  EXPECT_EQ(j["open_connections"], 3);
  EXPECT_EQ(j["bytes_in"], 11);
  EXPECT_EQ(j["bytes_out"], 22);
  EXPECT_DOUBLE_EQ(j["rtt_ms"].get<double>(), 12.3);
  EXPECT_EQ(j["session_id"], "s-1");

  auto text = status_report(tunnels, "", false);
  ASSERT_TRUE(text);
  for (const char* part :
       {"Phiên      : s-1 (đã kết nối)\n", "Edge       : hcm1 (edge:4443)\n", "Độ trễ     : chưa đo\n",
        "Kết nối mở : 3\n", "https://a.example", "pin", "tạm ngưng", "(chưa có)"})
    EXPECT_NE(text->find(part), std::string::npos) << part << "\n" << *text;

  for (const char* bad : {"", "[]", "{\"tunnels\":5}", "{not json"}) EXPECT_FALSE(status_report(bad, "", true)) << bad;
}

}  // namespace
}  // namespace orvantis::cli
