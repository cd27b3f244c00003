// Windows behaviour of the platform layer: known folders, atomic replacement,
// system error texts and UTF-8 paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_text.hpp"
#include "platform/system_proxy.hpp"
#include "temp_dir.hpp"

#include <windows.h>

namespace orvantis::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The lookups must succeed for an ordinary user, and roaming and local must differ. Where a lookup
// succeeds, the fallback variant has to give the same folder.
TEST(WindowsKnownFolders, AreAbsoluteExistingFoldersOfTheUser) {
  const struct {
    const char* name;
    std::optional<fs::path> folder;
  } cases[] = {{"roaming", roaming_app_data_dir()}, {"local", local_app_data_dir()}, {"profile", home_dir()}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.folder) << c.name;
    EXPECT_TRUE(c.folder->is_absolute()) << c.name;
    EXPECT_TRUE(fs::is_directory(*c.folder)) << c.name;
  }
  EXPECT_NE(*roaming_app_data_dir(), *local_app_data_dir());
  EXPECT_EQ(roaming_base_or_fallback(), *roaming_app_data_dir());
  EXPECT_EQ(local_base_or_fallback(), *local_app_data_dir());
}

// Three writes in a row: one into a folder that does not exist yet, one that grows the file to
// 100000 bytes, and one that shrinks it to nothing. The last would show old content left behind if
// the file were overwritten in place without being cut.
TEST(WindowsAtomicFile, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / path_from_utf8("cấu hình") / path_from_utf8("tệp.toml");
  ASSERT_TRUE(write_file_atomic(target, "first", true));
  ASSERT_TRUE(write_file_atomic(target, std::string(100000, 'x'), true));
  EXPECT_EQ(TempDir::read(target), std::string(100000, 'x'));
  ASSERT_TRUE(write_file_atomic(target, "", false));
  EXPECT_EQ(fs::file_size(target), 0u);
  // Counts the entries beside the target. A temporary file left there by any of the three writes
  // would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(WindowsAtomicFile, AFileHeldOpenElsewhereIsReportedAndKept) {
  TempDir dir;
  const fs::path target = dir.path() / "held.txt";
  ASSERT_TRUE(write_file_atomic(target, "kept", false));
  // Opened without FILE_SHARE_DELETE: nothing may replace it meanwhile.
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Status replaced = write_file_atomic(target, "new", false);
  // Closed before the checks, since a failed ASSERT leaves the test at once and the open handle
  // would then keep the file from being deleted with the folder.
  CloseHandle(held);
  ASSERT_FALSE(replaced);
  // 5 is ERROR_ACCESS_DENIED, the system's own code for the refused replacement.
  EXPECT_NE(replaced.error().message().find("(os error 5)"), std::string::npos) << replaced.error().message();
  EXPECT_EQ(TempDir::read(target), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The same number means different things to Windows and to the C run time, so a code must carry
// its origin with it. Both texts end in "(os error 5)" here, yet the words before it have to
// differ.
TEST(WindowsErrors, SystemCodesAndRunTimeCodesEachGetTheirOwnText) {
  // ERROR_FILE_NOT_FOUND and ENOENT are both 2; ERROR_ACCESS_DENIED (5) is EIO (5) in the C run time.
  const std::string system = os_error(ERROR_ACCESS_DENIED).message();
  const std::string runtime = errno_error(EIO).message();
  // The suffix is 12 characters long, so this checks that the code stands at the very end with
  // nothing after it.
  EXPECT_EQ(system.substr(system.size() - 12), "(os error 5)") << system;
  EXPECT_NE(system, runtime);
  EXPECT_EQ(runtime, std::string(std::strerror(EIO)) + " (os error 5)");
  // Windows ends its own message texts with a line break, which has to be cut off before the code
  // is appended.
  EXPECT_EQ(system.find('\n'), std::string::npos) << system;
  EXPECT_EQ(system.find('\r'), std::string::npos) << system;
  // make_error_code gives a generic-category code, so os_error must use the run time's text for
  // it. The next check passes the system category and must get the Windows text.
  EXPECT_EQ(os_error(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            errno_error(ENOENT).message());
  EXPECT_EQ(os_error(std::error_code(ERROR_ACCESS_DENIED, std::system_category())).message(), system);
}

// Each file holds its own name as content, so a name converted wrongly in either direction shows
// up. The emoji lies outside the 16-bit range and needs two UTF-16 units in a Windows path.
TEST(WindowsPaths, Utf8TextRoundTripsThroughPathsAndFiles) {
  TempDir dir;
  const std::string names[] = {"tệp cấu hình.toml", "Đường dẫn ü ß 漢字.txt", "emoji \xF0\x9F\x98\x80.txt",
                               "plain.txt"};
  for (const auto& name : names) {
    const fs::path p = dir.path() / path_from_utf8(name);
    EXPECT_EQ(path_to_utf8(p.filename()), name);
    const int fd = create_for_writing(p);
    ASSERT_GE(fd, 0) << name;
    ASSERT_TRUE(write_all(fd, name.data(), name.size()));
    ASSERT_EQ(sync_and_close(fd), 0);
    std::FILE* f = open_for_reading(p);
    ASSERT_NE(f, nullptr) << name;
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, n), name);
  }
  // Callers tell a missing file from other failures by errno, so it must still hold the reason
  // when the null pointer comes back.
  EXPECT_EQ(open_for_reading(dir.path() / path_from_utf8("không có.txt")), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The user's proxy settings as the registry holds them; the test puts its own
// values in place and removes them again.
class WindowsSystemProxy : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // RegCreateKeyExW opens the key if it is there and creates it if not, so the test does not
  // depend on the account having proxy settings.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The results are ignored because a test may not have set each value, or may have deleted one
    // itself.
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) RegDeleteValueW(key_, name);
    RegCloseKey(key_);
  }
  // The registry wants the size in bytes with the terminating null included: "ab" is stored as (2
  // + 1) * 2 = 6 bytes.
  void set(const wchar_t* name, const std::wstring& text) {
    RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  void enable(DWORD on) {
    RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  }
  HKEY key_ = nullptr;
};

TEST_F(WindowsSystemProxy, ReadsServerAndBypassWhenEnabled) {
  enable(1);
  set(L"ProxyServer", L"http=web:80;https=proxy.corp:8443");
  set(L"ProxyOverride", L"*.corp.local;<local>");
  auto proxy = read_system_proxy();
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->enabled);
  // The server text comes back as stored, with the entries for the different protocols not yet
  // taken apart.
  EXPECT_EQ(proxy->server, "http=web:80;https=proxy.corp:8443");
  EXPECT_EQ(proxy->bypass, "*.corp.local;<local>");

  enable(0);  // switched off, or no server: no system proxy
  EXPECT_FALSE(read_system_proxy());
  // Switched on again so that the missing server is the only reason left for an empty result.
  enable(1);
  RegDeleteValueW(key_, L"ProxyServer");
  EXPECT_FALSE(read_system_proxy());
}

}  // namespace
}  // namespace orvantis::platform
