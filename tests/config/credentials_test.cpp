/*
 * Checks where the client's login data comes from and how it is kept. Region codes are turned into
 * edge addresses, the credentials file is saved and loaded under normal and failing conditions,
 * and the resolve functions then combine command options, that file and the defaults into the
 * values used to connect. File tests work in a temporary folder or on a small test disk, and
 * compare the bytes on disk as well as the returned result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/credentials.hpp"
#include "config/deployment.hpp"
#include "temp_dir.hpp"
#include "tests/support/small_disk.hpp"

namespace orvantis::config {
namespace {

using testing::TempDir;
const std::string kHn = deployment::kEdgeHanoi;
const std::string kHcm = deployment::kEdgeHcm;
const std::string kSg = deployment::kEdgeSingapore;
const std::string kFree = deployment::kEdgeFree;

// Codes ignore case and outer white space, Unicode spaces included. An unknown or empty code falls
// back to Hanoi, which is also where "h n" ends up, since inner spaces are not removed. Note that
// sg_vn selects Ho Chi Minh City, not Singapore.
TEST(Regions, CodesSelectTheirEdge) {
  const std::pair<const char*, std::string> cases[] = {
      {"hn", kHn},
      {"vn_hn", kHn},
      {"hanoi", kHn},
      {"hcm", kHcm},
      {"  HCM  ", kHcm},
      {"vn_hcm", kHcm},
      {"SG_VN", kHcm},
      {"sg", kSg},
      {"singapore", kSg},
      {"free", kFree},
      {"vn_free", kFree},
      {"xyz", kHn},
      {"", kHn},
      {"h n", kHn},
      {"\u00a0hcm\u00a0", kHcm},
      {"\u3000sg", kSg},
      {"\u2028free\u0085", kFree},
  };
  for (const auto& [code, edge] : cases) EXPECT_EQ(edge_for_region(code), edge) << "region '" << code << "'";
}

TEST(Defaults, DeriveFromTheServiceDomain) {
  EXPECT_EQ(DEFAULT_CONTROL_URL, std::string("https://api.") + deployment::kDomain);
  // The default edge is the same one an unknown region code falls back to.
  EXPECT_EQ(DEFAULT_EDGE_ADDR, kHn);
  EXPECT_EQ(kHn, std::string("edge-hn.") + deployment::kDomain + ":4443");
}

TEST(CredentialsFile, SavesExactFormatAndLoadsBack) {
  TempDir dir;
  // Neither "deep" nor "orvantis" exists yet, so the save has to create the folders on the way.
  const auto path = dir / "deep/orvantis/credentials.toml";
  Credentials with_email{"https://c.example", "e:4443", "tok\"en\\", "a@b.vn"};
  ASSERT_TRUE(save_credentials(path, with_email).ok());
  // The keys have a fixed order, and the quote and backslash in the token are escaped as TOML
  // asks. Changing either breaks this exact comparison.
  EXPECT_EQ(TempDir::read(path),
            "control_url = \"https://c.example\"\nedge_addr = \"e:4443\"\ntoken = \"tok\\\"en\\\\\"\n"
            "email = \"a@b.vn\"\n");
  auto loaded = load_credentials(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the result, the second the optional inside it, which is empty when there
  // is no file.
  EXPECT_EQ(**loaded, with_email);

  // Control characters would break or corrupt a basic TOML string if written raw. Only the round
  // trip is checked, so the form of the escapes is left open.
  Credentials odd{"u\tv", "e\n", std::string("t\x01\x7f\r") + "ế", std::nullopt};
  ASSERT_TRUE(save_credentials(path, odd).ok());
  EXPECT_EQ(**load_credentials(path), odd);

  Credentials no_email{"u", "e", "t", std::nullopt};
  ASSERT_TRUE(save_credentials(path, no_email).ok());
  // A missing email leaves its line out instead of writing an empty string, which would load back
  // as a present value.
  EXPECT_EQ(TempDir::read(path), "control_url = \"u\"\nedge_addr = \"e\"\ntoken = \"t\"\n");
}

TEST(CredentialsFile, IsPrivateToTheUserAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "new/orvantis/credentials.toml";
  ASSERT_TRUE(save_credentials(path, {"u", "e", "secret", std::nullopt}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  // The single entry is the credentials file, so whatever the save used on the way is gone.
  EXPECT_EQ(entries, 1);
}

TEST(CredentialsFile, FailedSaveKeepsThePreviousFileAndLeavesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const auto path = dir / "orvantis/credentials.toml";
  ASSERT_TRUE(save_credentials(path, {"u", "e", "old", std::nullopt}).ok());
  // Without write permission no entry can be created or renamed in the folder, though the old file
  // itself stays writable. Overwriting it in place would therefore succeed, and the failure
  // expected below rules that out.
  std::filesystem::permissions(path.parent_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto saved = save_credentials(path, {"u", "e", "new", std::nullopt});
  // Permissions come back before the checks, so the folder can be removed afterwards whatever they
  // find.
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(TempDir::read(path), "control_url = \"u\"\nedge_addr = \"e\"\ntoken = \"old\"\n");
}

TEST(CredentialsFile, SaveOverAFolderFailsWithoutStrayFiles) {
  TempDir dir;
  const auto path = dir / "orvantis/credentials.toml";
  std::filesystem::create_directories(path);  // a folder where the file should be
  auto saved = save_credentials(path, {"u", "e", "t", std::nullopt});
  ASSERT_FALSE(saved.ok());
  // The letter t alone would turn up in ordinary words, so the search is for the token with its
  // closing quote, as it stands in the file text.
  EXPECT_EQ(saved.error().message().find("t\""), std::string::npos);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A full disk or a read-only folder: the error names the file and the system
// error, the previous file stays as it was, no temporary file is left.
TEST(CredentialsFile, FullOrReadOnlyDiskKeepsThePreviousFile) {
  for (const auto& fault : testing::kDiskFaults) {
    // Each fault gets a new disk, so a full or read-only one from the previous round cannot affect
    // this save.
    testing::SmallDisk disk(64 * 1024);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const auto path = disk / "orvantis/credentials.toml";
    ASSERT_TRUE(save_credentials(path, {"u", "e", "old", std::nullopt}).ok());
    // Applied after the first save, so there is an old file to lose.
    fault.apply(disk);
    // The long token makes the new file much larger than the old one, and its run of one letter is
    // easy to find if it leaks into the error.
    auto saved = save_credentials(path, {"u", "e", std::string(4096, 'n'), std::nullopt});
    ASSERT_FALSE(saved.ok()) << fault.name;
    const std::string message = saved.error().message();
    EXPECT_NE(message.find("'" + path.string() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("(os error " + std::to_string(fault.code) + ")"), std::string::npos) << message;
    EXPECT_EQ(message.find("nnnn"), std::string::npos) << "the token stays out of the error";
    EXPECT_EQ(TempDir::read(path), "control_url = \"u\"\nedge_addr = \"e\"\ntoken = \"old\"\n") << fault.name;
    EXPECT_TRUE(testing::SmallDisk::leftovers(path.parent_path()).empty()) << fault.name;
  }
}

// The text is used twice: it is what gets loaded, and what the file must still hold afterwards.
struct LoadCase {
  const char* name;
  std::string text;
  std::string error_part;  // empty: loads
};

TEST(CredentialsFile, BadFilesReportTheReaderMessageAndStayUntouched) {
  const LoadCase cases[] = {
      {"missing edge", "control_url = \"u\"\ntoken = \"t\"\n", "missing field `edge_addr`"},
      {"missing token", "control_url = \"u\"\nedge_addr = \"e\"\n", "missing field `token`"},
      {"wrong type", "control_url = \"u\"\nedge_addr = \"e\"\ntoken = 5\n", "`token`"},
      {"not toml", "control_url = \"u\nedge_addr", "line 1"},
      {"nested too deep", "token = \"t\"\nx = " + std::string(100'000, '[') + "\n", "nested deeper than 128 levels"},
      {"extra keys",
       "# hand edit\ncomment = \"x\"\nemail = \"m\"\ntoken = \"t\"\nedge_addr = \"e\"\ncontrol_url = \"u\"\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.write("credentials.toml", c.text);
    auto loaded = load_credentials(path);
    if (c.error_part.empty()) {
      // Unknown keys, comments and another key order are accepted. The message after << is only
      // evaluated on failure, so error() is not called on a good result.
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
      EXPECT_EQ((*loaded)->email, "m");
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_NE(loaded.error().message().find(c.error_part), std::string::npos)
          << c.name << ": " << loaded.error().message();
    }
    // Loading must not rewrite the file, or hand edits and comments would be lost.
    EXPECT_EQ(TempDir::read(path), c.text) << c.name;
  }
}

TEST(CredentialsFile, MissingFileIsNotLoggedIn) {
  TempDir dir;
  auto loaded = load_credentials(dir / "none.toml");
  // No file is a normal state, a good result holding nothing, and not an error like an unreadable
  // file.
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

TEST(CredentialsFile, DefaultPathFollowsTheRoamingFolder) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // An absolute XDG_CONFIG_HOME is used as it is. The relative one set next is ignored, and
  // .config under HOME takes its place.
  EXPECT_EQ(default_credentials_path(), dir.path() / "orvantis" / "credentials.toml");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(default_credentials_path(), dir.path() / ".config" / "orvantis" / "credentials.toml");
  ::unsetenv("XDG_CONFIG_HOME");
}

// GoogleTest builds a new fixture for each test, so every one starts with an empty folder and has
// no credentials file until it writes one.
class Resolution : public ::testing::Test {
 protected:
  // The edge goes into the TOML text unescaped, so it must not contain quotes or backslashes.
  void write_file(const std::string& edge) {
    dir.write("credentials.toml",
              "control_url = \"https://file\"\nedge_addr = \"" + edge + "\"\ntoken = \"filetok\"\n");
  }
  std::filesystem::path path() const { return dir / "credentials.toml"; }
  TempDir dir;
};

TEST_F(Resolution, NoFileUsesOptionTokenAndDefaults) {
  auto auth = resolve_control_auth(path(), std::nullopt, std::string("t"));
  ASSERT_TRUE(auth.ok());
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(**auth, (ControlAuth{DEFAULT_CONTROL_URL, "t"}));
  auto target = resolve_native_target(path(), std::string("t"), std::nullopt, std::nullopt);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, (NativeTarget{"t", DEFAULT_EDGE_ADDR}));
}

// The three functions report a missing login differently: resolve_control_auth succeeds with an
// empty value, while the other two fail with NOT_LOGGED_IN. A control URL alone does not count as
// a login.
TEST_F(Resolution, NoFileNoTokenIsNotLoggedIn) {
  auto auth = resolve_control_auth(path(), std::string("https://x"), std::nullopt);
  ASSERT_TRUE(auth.ok());
  EXPECT_FALSE(auth->has_value());
  auto required = require_control_auth(path(), std::nullopt, std::nullopt);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().message(), NOT_LOGGED_IN);
  auto target = resolve_native_target(path(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().message(), NOT_LOGGED_IN);
}

// An edge given as an option beats a region, and a region beats the file: "e:1" wins over "hcm",
// which wins over the saved Singapore edge. The token is chosen separately, so it still comes from
// the file.
TEST_F(Resolution, EdgeAddressPrecedence) {
  write_file(kSg);
  struct Case {
    std::optional<std::string> edge, region;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, kSg},
      {std::nullopt, "hcm", kHcm},
      {"e:1", "hcm", "e:1"},
  };
  for (const auto& c : cases) {
    auto target = resolve_native_target(path(), std::nullopt, c.edge, c.region);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->edge_addr, c.expected);
    EXPECT_EQ(target->token, "filetok");
  }
  auto overridden = resolve_native_target(path(), std::string("opt"), std::nullopt, std::nullopt);
  EXPECT_EQ(overridden->token, "opt");
}

// What counts is that the file loads, not that its token has text. A URL option then replaces only
// the URL.
TEST_F(Resolution, FileValuesAndEmptyTokenCountAsLoggedIn) {
  dir.write("credentials.toml", "control_url = \"https://file\"\nedge_addr = \"e\"\ntoken = \"\"\n");
  auto auth = resolve_control_auth(path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(auth.ok() && auth->has_value());
  EXPECT_EQ(**auth, (ControlAuth{"https://file", ""}));
  auto with_url = resolve_control_auth(path(), std::string("https://opt"), std::nullopt);
  EXPECT_EQ((*with_url)->control_url, "https://opt");
}

// The options would be enough by themselves, yet a file that cannot be read properly is reported
// instead of being passed over.
TEST_F(Resolution, BrokenFileFailsEvenWhenOptionsAreGiven) {
  dir.write("credentials.toml", "control_url = \"u\"\ntoken = \"t\"\n");
  auto auth = resolve_control_auth(path(), std::string("u"), std::string("t"));
  ASSERT_FALSE(auth.ok());
  EXPECT_NE(auth.error().message().find("missing field `edge_addr`"), std::string::npos);
  EXPECT_FALSE(resolve_native_target(path(), std::string("t"), std::string("e"), std::nullopt).ok());
}

}  // namespace
}  // namespace orvantis::config
