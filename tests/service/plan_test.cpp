#include <gtest/gtest.h>

#include "service/plan.hpp"
#include "service/scripts.hpp"
#include "service/text.hpp"
#include "temp_dir.hpp"

namespace orvantis::service {
namespace {

namespace fs = std::filesystem;
using orvantis::testing::TempDir;

// Goes into the rendered text as given, with an apostrophe that the PowerShell script has to
// double.
const fs::path kUnixExe = "/opt/o'brien/orvantis";

// Relative paths in a test resolve inside a scratch folder.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Keeps what a plan touches under dir. folder is not created here, so a test can tell from its
// absence that nothing was written.
class Plan : public ::testing::Test {
 protected:
  Result<ServiceReport> run(Action action, const fs::path& config, bool dry_run = false,
                            Manager manager = Manager::WindowsTask) {
    return plan_service(action, config, dry_run, folder, PlanHooks{kUnixExe, manager});
  }
  // Gives the error text in place of the status message on failure, so a comparison shows the
  // cause instead of dereferencing an empty result.
  std::string status_message(Manager manager = Manager::WindowsTask) {
    auto r = run(Action::Status, config, false, manager);
    return r ? r->message : r.error().message();
  }

  TempDir dir;
  fs::path folder = dir / "a" / "svc";
  // canonical needs the file to exist, so it is written first; plan_service puts this same form
  // into the scripts.
  fs::path config = fs::canonical(dir.write("50% off/orvantis.toml", "[x]\n"));
  fs::path ps1 = folder / "orvantis-service-install.ps1";
  fs::path bat = folder / "orvantis-nssm-install.bat";
};

const std::string kInstalled = "Dịch vụ nền Orvantis đã được tạo cấu hình.";
const std::string kNotInstalled = "Dịch vụ nền Orvantis chưa được cài đặt.";
const std::string kRemoved = "Đã gỡ bỏ tệp dịch vụ nền Orvantis.";
const std::string kNothingToRemove = "Không tìm thấy tệp dịch vụ nền Orvantis nào đang cài đặt.";

TEST_F(Plan, InstallStatusUninstallCycleForEachManager) {
  struct Case {
    Manager manager;
    std::string kind, hint;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
  } cases[] = {
      {Manager::WindowsTask,
       "windows-task-scheduler",
       "Chạy script PowerShell bằng: pwsh -File <primary_path> hoặc dùng file NSSM đi kèm.",
       {{"orvantis-service-install.ps1", render_powershell_script(kUnixExe.string(), config.string())},
        {"orvantis-nssm-install.bat", render_nssm_script(kUnixExe.string(), config.string())}}},
      {Manager::SystemdUser,
       "systemd-user",
       "Bật dịch vụ bằng: systemctl --user enable --now orvantis.service",
       {{"orvantis.service", render_systemd_unit(kUnixExe.string(), config.string())}}},
      {Manager::Launchd,
       "launchd",
       "Bật dịch vụ bằng: launchctl load -w <primary_path>",
       {{"orvantis.plist", render_launchd_plist(kUnixExe.string(), config.string())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The primary file is listed first in each case; reports carry its path even when two files
    // are written.
    const fs::path primary = folder / c.files.front().first;
    EXPECT_EQ(status_message(c.manager), kNotInstalled);

    auto installed = run(Action::Install, config, false, c.manager);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->kind, c.kind);
    EXPECT_EQ(installed->message, "Đã tạo tệp cấu hình dịch vụ nền (" + c.kind + "). " + c.hint);
    EXPECT_EQ(installed->path, primary);
    EXPECT_FALSE(installed->preview);
    for (const auto& [name, content] : c.files) EXPECT_EQ(TempDir::read(folder / name), content) << name;
    EXPECT_EQ(status_message(c.manager), kInstalled);

    auto removed = run(Action::Uninstall, config, false, c.manager);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->message, kRemoved);
    EXPECT_EQ(removed->path, primary);
    for (const auto& file : c.files) EXPECT_FALSE(fs::exists(folder / file.first)) << file.first;
    EXPECT_EQ(status_message(c.manager), kNotInstalled);
    EXPECT_EQ(run(Action::Uninstall, config, false, c.manager)->message, kNothingToRemove);
  }
}

TEST_F(Plan, DryRunInstallPreviewsAndCreatesNothing) {
  auto r = run(Action::Install, config, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Chế độ --dry-run: chưa ghi tệp dịch vụ xuống đĩa.");
  EXPECT_EQ(r->path, ps1);
  EXPECT_EQ(r->preview, render_powershell_script(kUnixExe.string(), config.string()));
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(Plan, InstallReplacesOlderFilesAndRepeatsIdentically) {
  dir.write("a/svc/orvantis-service-install.ps1", "old text that is longer than nothing\n");
  ASSERT_TRUE(run(Action::Install, config));
  // The second install must reproduce the first byte for byte, and nothing of the old text may
  // remain.
  const std::string first_ps1 = TempDir::read(ps1), first_bat = TempDir::read(bat);
  ASSERT_TRUE(run(Action::Install, config));
  EXPECT_EQ(TempDir::read(ps1), first_ps1);
  EXPECT_EQ(TempDir::read(bat), first_bat);
  EXPECT_EQ(first_ps1, render_powershell_script(kUnixExe.string(), config.string()));
}

TEST_F(Plan, UninstallDryRunKeepsEverything) {
  ASSERT_TRUE(run(Action::Install, config));
  EXPECT_EQ(run(Action::Uninstall, config, true)->message, kRemoved);
  EXPECT_TRUE(fs::exists(ps1));
  EXPECT_TRUE(fs::exists(bat));

  // The message follows the primary script alone: with ps1 gone the dry run says nothing was
  // found, though bat is still there.
  fs::remove(ps1);
  EXPECT_EQ(run(Action::Uninstall, config, true)->message, kNothingToRemove);
  EXPECT_TRUE(fs::exists(bat));
}

TEST_F(Plan, UninstallWithoutPrimaryStillRemovesTheNssmScript) {
  dir.write("a/svc/orvantis-nssm-install.bat", "x\n");
  // The run deletes the leftover bat while still reporting that nothing was found, since the
  // report looks at the primary script.
  auto r = run(Action::Uninstall, config);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, kNothingToRemove);
  EXPECT_FALSE(fs::exists(bat));
}

TEST_F(Plan, UnsafePathsAreRefusedByEveryActionBeforeAnythingHappens) {
  struct Case {
    fs::path exe, config;
    std::string message;
  } cases[] = {
      {kUnixExe, "dir&calc/orvantis.toml",
       "Đường dẫn config chứa ký tự điều khiển hoặc ký tự shell không an toàn: dir&calc/orvantis.toml"},
      {"/opt/$(x)/orvantis", config,
       "Đường dẫn binary chứa ký tự điều khiển hoặc ký tự shell không an toàn: /opt/$(x)/orvantis"},
      // The executable is checked first.
      {"/opt/a|b", "c>d", "Đường dẫn binary chứa ký tự điều khiển hoặc ký tự shell không an toàn: /opt/a|b"},
  };
  // Each pair goes through three actions with and without dry run, six calls, and must give the
  // same message in all. Even status, which writes nothing, refuses.
  for (const auto& c : cases) {
    for (Action action : {Action::Install, Action::Uninstall, Action::Status}) {
      for (bool dry_run : {false, true}) {
        auto r = plan_service(action, c.config, dry_run, folder, PlanHooks{c.exe, Manager::WindowsTask});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(Plan, ProjectPathIsCanonicalWhenItExistsAndAsTypedOtherwise) {
  // Destroyed at the end of the test body, so the process has left dir before the fixture takes it
  // down.
  CurrentDir here(dir.path());
  auto preview = run(Action::Install, "missing/../none.toml", true);
  ASSERT_TRUE(preview);
  // The path has no file behind it, so it stays as typed, with even the missing/.. part kept.
  EXPECT_NE(preview->preview->find("-Argument 'up \"missing/../none.toml\"'"), std::string::npos);

  // This spelling leads to the existing file, so the script must hold the canonical config path.
  ASSERT_TRUE(run(Action::Install, "50% off/../50% off/orvantis.toml"));
  EXPECT_EQ(TempDir::read(bat), render_nssm_script(kUnixExe.string(), config.string()));
}

// The task would start `up` with no project file and fail out of sight.
TEST_F(Plan, InstallRefusesAMissingProjectFileAndWritesNothing) {
  CurrentDir here(dir.path());
  for (const fs::path& missing : {fs::path("none.toml"), fs::path("sub/none.toml"), dir / "gone" / "x.toml"}) {
    SCOPED_TRACE(missing.string());
    auto r = run(Action::Install, missing);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Không tìm thấy tệp cấu hình " + missing.string()), std::string::npos)
        << r.error().message();
    // Checked on each pass, so from the second on it also covers the status and uninstall calls of
    // the pass before.
    EXPECT_FALSE(fs::exists(folder));
    // Status and uninstall still answer for a missing file.
    EXPECT_TRUE(run(Action::Status, missing));
    EXPECT_TRUE(run(Action::Uninstall, missing));
  }
}

TEST_F(Plan, WithoutAnInjectedExecutableTheRunningOneIsUsed) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the running executable through /proc";
#endif
  // nullopt leaves the executable to plan_service, which must come to the same path as
  // /proc/self/exe; the dry run keeps it to a preview.
  auto r = plan_service(Action::Install, config, true, folder, PlanHooks{std::nullopt, Manager::SystemdUser});
  ASSERT_TRUE(r);
  const auto self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(r->preview, render_systemd_unit(self.string(), config.string()));
}

TEST_F(Plan, FileSystemFailuresAreReturned) {
  // The service folder cannot be created: a file stands in its way.
  dir.write("a", "not a folder");
  auto r = run(Action::Install, config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
}

TEST_F(Plan, FailureOnTheSecondScriptKeepsTheFirst) {
  dir.write("a/svc/orvantis-nssm-install.bat/keep", "x");  // a folder where the script goes
  auto r = run(Action::Install, config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
  // The scripts are written in turn and a failure does not undo the earlier one, so ps1 is
  // complete.
  EXPECT_EQ(TempDir::read(ps1), render_powershell_script(kUnixExe.string(), config.string()));
}

TEST_F(Plan, UninstallReportsOnlyThePrimaryScriptsFailure) {
  dir.write("a/svc/orvantis-service-install.ps1/keep", "x");
  auto r = run(Action::Uninstall, config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
  EXPECT_EQ(r.error().message().rfind("không xóa được tệp '" + display_text(ps1) + "': ", 0), 0u)
      << r.error().message();

  fs::remove_all(ps1);
  dir.write("a/svc/orvantis-service-install.ps1", "x");
  dir.write("a/svc/orvantis-nssm-install.bat/keep", "x");
  auto ignored = run(Action::Uninstall, config);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->message, kRemoved);
  EXPECT_FALSE(fs::exists(ps1));
}

}  // namespace
}  // namespace orvantis::service
