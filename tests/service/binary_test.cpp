/*
 * Runs the orvantis executable and checks exit status, output and the files left on disk for its
 * service command. The fixture points XDG_CONFIG_HOME into a temporary folder, so the unit path is
 * known in advance, and the expected unit text comes from calling render_systemd_unit in the test
 * itself. Refusals must leave stdout empty, put their message on stderr and exit with 1.
 */
#include <gtest/gtest.h>

#include "run_binary.hpp"
#include "service/scripts.hpp"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;

class ServiceBinary : public ::testing::Test {
 protected:
  // args is taken by value, so putting "service" in front leaves the caller's list alone; the step
  // loop still reads its first word afterwards.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return run_orvantis(args, {"XDG_CONFIG_HOME=" + xdg.string()});
  }
  std::string report(const std::string& kind_message) const {
    return "[systemd-user] " + kind_message + "\nĐường dẫn: " + unit.string() + "\n";
  }

  // Members are initialised in this order, so dir must come first and config before expected_unit.
  // The config path carries an apostrophe, a space and a percent sign to exercise the quoting.
  TempDir dir;
  fs::path xdg = dir / "xdg config";
  fs::path unit = xdg / "systemd" / "user" / "orvantis.service";
  fs::path config = fs::canonical(dir.write("it's 100%/orvantis.toml", "[x]\n"));
  // canonical fails on a missing path, so ORVANTIS_BIN must name an existing file.
  std::string expected_unit =
      service::render_systemd_unit(fs::canonical(std::getenv("ORVANTIS_BIN")).string(), config.string());
};

TEST_F(ServiceBinary, DryRunPrintsThePreviewAndWritesNothing) {
  auto r = run({"install", "--config", config.string(), "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report("Chế độ --dry-run: chưa ghi tệp dịch vụ xuống đĩa.") + "--- Nội dung xem trước ---\n" +
                       expected_unit + "\n");
  EXPECT_EQ(r.err, "");
  // The fixture names xdg but does not create it, so this shows that not even a folder was made.
  EXPECT_FALSE(fs::exists(xdg));
}

TEST_F(ServiceBinary, StatusInstallStatusUninstall) {
  struct Step {
    std::vector<std::string> args;
    std::string message;
    // Whether the unit file must exist after the step. The uninstall dry run gives the same
    // message as the real one but has true here.
    bool unit_after;
  } steps[] = {
      {{"status", "--config", config.string()}, "Dịch vụ nền Orvantis chưa được cài đặt.", false},
      {{"install", "--config", config.string()},
       "Đã tạo tệp cấu hình dịch vụ nền (systemd-user). Bật dịch vụ bằng: systemctl --user enable --now "
       "orvantis.service",
       true},
      {{"status", "--config", config.string()}, "Dịch vụ nền Orvantis đã được tạo cấu hình.", true},
      {{"uninstall", "--config", config.string(), "--dry-run"}, "Đã gỡ bỏ tệp dịch vụ nền Orvantis.", true},
      {{"uninstall", "--config", config.string()}, "Đã gỡ bỏ tệp dịch vụ nền Orvantis.", false},
      {{"uninstall", "--config", config.string()}, "Không tìm thấy tệp dịch vụ nền Orvantis nào đang cài đặt.", false},
  };
  for (const auto& s : steps) {
    auto r = run(s.args);
    EXPECT_EQ(r.status, 0) << s.args.front() << "\n" << r.err;
    EXPECT_EQ(r.out, report(s.message));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::exists(unit), s.unit_after) << s.args.front();
    if (s.unit_after) {
      EXPECT_EQ(TempDir::read(unit), expected_unit);
    }
  }
}

TEST_F(ServiceBinary, UnsafeProjectPathFailsEvenForStatus) {
  auto r = run({"status", "--config", "a&b.toml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Đường dẫn config chứa ký tự điều khiển hoặc ký tự shell không an toàn: a&b.toml\n");
}

TEST_F(ServiceBinary, MissingProjectFileIsRefusedByInstallAndShownAsTypedInAPreview) {
  // The typed path is relative, so both runs happen inside dir; the old folder is restored before
  // any check.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  auto refused = run({"install", "--config", "sub/none.toml"});
  auto preview = run({"install", "--config", "sub/none.toml", "--dry-run"});
  fs::current_path(saved);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: Không tìm thấy tệp cấu hình sub/none.toml; dịch vụ nền cần một tệp dự án có sẵn (tạo tệp trước, "
            "hoặc chỉ rõ bằng --config).\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find(" up \"sub/none.toml\"\n"), std::string::npos) << preview.out;
}

TEST_F(ServiceBinary, WithoutXdgConfigHomeTheUnitGoesUnderHome) {
  TempDir home;
  auto r = run_orvantis({"service", "status"}, {"HOME=" + home.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[systemd-user] Dịch vụ nền Orvantis chưa được cài đặt.\nĐường dẫn: " +
                       (home.path() / ".config/systemd/user/orvantis.service").string() + "\n");
}

}  // namespace
}  // namespace orvantis::testing
