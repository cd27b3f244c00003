/*
 * Checks how command arguments and project files become a plan: a list of requests plus a map of
 * the origins that need more than a plain host and port. A request and its origin are tied by the
 * local_target text, which is the map's key, so both must spell it alike. Planning also looks at
 * the disk, which is why the folder tests create real directories. Whether a plan has origins then
 * decides which back-ends remain possible, as the last test shows.
 */
#include <gtest/gtest.h>

#include "cli/backend_choice.hpp"
#include "cli/tunnel_commands.hpp"
#include "temp_dir.hpp"

namespace orvantis::cli {
namespace {

namespace fs = std::filesystem;
using config::OriginKind;
using proto::TunnelProtocol;
using testing::TempDir;

// Sets nothing but the port, so that each test shows the options it adds.
command::Http http_on(std::uint16_t port) {
  command::Http args;
  args.port = port;
  return args;
}

command::Http http_to(config::OriginAddress target) {
  command::Http args;
  args.target = std::move(target);
  return args;
}

// Host and port stay empty, since a folder is described by its path alone.
config::OriginAddress folder(fs::path path) { return {OriginKind::Folder, {}, {}, std::move(path)}; }

// Without the new options the command asks for exactly what it did before:
// the same request and no origins.
TEST(TunnelPlan, PlainPortsBuildTodaysRequest) {
  command::Http args = http_on(3000);
  args.subdomain = "app";
  args.pin = "1234";
  auto plan = http_plan(args);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  proto::TunnelRequest expected;
  expected.protocol = TunnelProtocol::Http;
  expected.local_target = "127.0.0.1:3000";
  expected.preferred_subdomain = "app";
  expected.pin = "1234";
  // Requests are compared whole, so a plan that sets any further compared field fails here.
  EXPECT_EQ(plan->requests, std::vector{expected});
  EXPECT_TRUE(plan->origins.empty());

  command::Tcp tcp;
  tcp.port = 22;
  tcp.host = "::1";
  tcp.public_port = 2222;
  auto raw = raw_plan(tcp, TunnelProtocol::Tcp);
  ASSERT_TRUE(raw.ok());
  // Host and port are joined as given: "::1" and 22 make "::1:22", with no brackets added.
  EXPECT_EQ(raw->requests.at(0).local_target, "::1:22");
  EXPECT_EQ(raw->requests.at(0).preferred_port, 2222);
  EXPECT_TRUE(raw->origins.empty());
  // An http:// target without options is a plain host:port too.
  auto http = http_plan(http_to({OriginKind::Tcp, "localhost", "5173", {}}));
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(http->requests.at(0).local_target, "localhost:5173");
  EXPECT_TRUE(http->origins.empty());
}

// Each origin other than a plain host:port is keyed by its request's local_target.
TEST(TunnelPlan, OriginsAreKeyedByTheRequestsLocalTarget) {
  TempDir dir;
  fs::create_directories(dir / "site");
  command::Http port_with_header = http_on(3000);
  // The brackets stay in local_target, but the origin's address holds the bare "::1".
  port_with_header.host = "[::1]";
  // A single origin option is enough to give a plain port an entry in the map.
  port_with_header.origin.host_header = "rewrite";
  command::Http https = http_to({OriginKind::Tls, "localhost", "8443", {}});
  https.origin.tls.insecure = true;
  command::Http site = http_to(folder(dir / "site"));
  site.origin.file_listing = true;
  command::Tcp sock;
  sock.target = config::OriginAddress{OriginKind::Unix, {}, {}, "/run/pg.sock"};
  sock.origin.proxy_protocol = config::ProxyProtocol::V1;
  // The plans are computed while this table is filled, so the folder must already exist and the
  // options must be set by now.
  const struct {
    Result<TunnelPlan> plan;
    std::string local_target;
    config::Origin origin;
  } cases[] = {
      {http_plan(port_with_header), "[::1]:3000", {{OriginKind::Tcp, "::1", "3000", {}}, port_with_header.origin}},
      {http_plan(https), "https://localhost:8443", {*https.target, https.origin}},
      {http_plan(site), "file://" + (dir / "site").string(), {folder(dir / "site"), site.origin}},
      {raw_plan(sock, TunnelProtocol::Tcp), "unix:/run/pg.sock", {*sock.target, sock.origin}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.plan.ok()) << c.local_target << ": " << c.plan.error().message();
    EXPECT_EQ(c.plan->requests.at(0).local_target, c.local_target);
    // The whole map is compared, so an additional origin would fail as well as a wrong key.
    const std::map<std::string, config::Origin> expected{{c.local_target, c.origin}};
    EXPECT_EQ(c.plan->origins, expected);
  }
}

// Relative folders and sockets become absolute, so the Edge and the banner
// show where they are; a folder must exist and be a folder.
TEST(TunnelPlan, FoldersAreCheckedAndMadeAbsolute) {
  TempDir dir;
  fs::create_directories(dir / "site");
  dir.write("file.txt", "x");
  const fs::path cwd = fs::current_path();
  // This path can climb out of the working directory with `..`, so putting that directory in front
  // is not enough. With /a/b as working directory and /tmp/x as `dir`, it is ../../tmp/x/site,
  // which must end up as /tmp/x/site.
  const fs::path relative = dir.path().lexically_relative(cwd) / "site";
  ASSERT_TRUE(relative.is_relative());
  auto plan = http_plan(http_to(folder(relative)));
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const fs::path absolute = (cwd / relative).lexically_normal();
  const std::string key = "file://" + absolute.string();
  EXPECT_EQ(plan->requests.at(0).local_target, key);
  EXPECT_EQ(plan->origins.at(key).address.path, absolute);

  // No socket is created here and the plan still succeeds: its path is made absolute, but its
  // existence is not required.
  auto sock = http_plan(http_to({OriginKind::Unix, {}, {}, "app.sock"}));
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(sock->requests.at(0).local_target, "unix:" + (cwd / "app.sock").string());

  // A path that is missing and one that is a file get different messages, each with the path in
  // it.
  const std::pair<fs::path, std::string> refused[] = {
      {dir / "missing", "không tìm thấy thư mục '" + (dir / "missing").string() + "'"},
      {dir / "file.txt", "'" + (dir / "file.txt").string() + "' không phải là thư mục"},
  };
  for (const auto& [path, error] : refused) {
    auto bad = http_plan(http_to(folder(path)));
    ASSERT_FALSE(bad.ok()) << path;
    EXPECT_EQ(bad.error().message(), error);
  }
}

TEST(TunnelPlan, ProjectsGiveRequestsAndOrigins) {
  TempDir dir;
  fs::create_directories(dir / "www");
  const std::string text =
      "[[tunnels]]\nprotocol = \"http\"\nlocal_target = \"./www\"\nresponse_header_add = \"X-A: 1\"\n"
      "[[tunnels]]\nprotocol = \"udp\"\nlocal_port = 19132\n";
  auto project = config::load_project_config(dir.write("orvantis.toml", text));
  ASSERT_TRUE(project.ok()) << project.error().message();
  auto plan = project_plan(*project);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // "./www" is taken relative to the directory of the project file, not to the working directory.
  const std::string key = "file://" + (dir / "www").string();
  ASSERT_EQ(plan->requests.size(), 2u);
  EXPECT_EQ(plan->requests[0].local_target, key);
  EXPECT_EQ(plan->requests[1].local_target, "127.0.0.1:19132");
  // The udp tunnel is a plain host and port, so two requests come with only one origin.
  ASSERT_EQ(plan->origins.size(), 1u);
  EXPECT_EQ(plan->origins.at(key).options.response_header_add, (std::vector<config::HeaderLine>{{"X-A", "1"}}));

  // The project loaded earlier is planned again without its folder. The failure comes from
  // planning, so the folder is checked at that point even when loading went well.
  fs::remove(dir / "www");
  auto missing = project_plan(*project);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "không tìm thấy thư mục '" + (dir / "www").string() + "'");
}

// Origin options need the native back-end.
TEST(TunnelPlan, OriginsChooseTheNativeBackEnd) {
  // Without origins the mode passes through unchanged. With them, Auto settles on Native, while an
  // explicit Pangolin is an error and not a silent switch.
  const struct {
    BackendMode mode;
    bool has_origins;
    std::optional<BackendMode> chosen;  // none: an error
  } cases[] = {
      {BackendMode::Auto, false, BackendMode::Auto},     {BackendMode::Pangolin, false, BackendMode::Pangolin},
      {BackendMode::Native, false, BackendMode::Native}, {BackendMode::Auto, true, BackendMode::Native},
      {BackendMode::Native, true, BackendMode::Native},  {BackendMode::Pangolin, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = backend_for_origins(c.mode, c.has_origins);
    if (c.chosen) {
      ASSERT_TRUE(chosen.ok());
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().message(),
                "Tùy chọn dịch vụ cục bộ (https://, unix:, thư mục, sửa tiêu đề, PROXY protocol) chỉ dùng được ở "
                "chế độ native: bỏ --backend pangolin hoặc dùng --backend native.");
    }
  }
}

}  // namespace
}  // namespace orvantis::cli
