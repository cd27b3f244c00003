#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "pangolin/newt_carried.hpp"
#include "pangolin/newt_embed.hpp"
#include "pangolin/newt_file.hpp"
#include "support.hpp"
#include "temp_dir.hpp"
#include "tests/support/small_disk.hpp"

namespace orvantis::pangolin {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;
using testing::TempDir;

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
// format. The single deflate call with Z_FINISH needs room for the whole result, which
// deflateBound and the spare 64 bytes provide.
std::vector<unsigned char> gzip_of(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes really produced; leftover zeros would follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `dir` must exist, or the iterator throws. The checks after a failed write therefore also show
// that the parent folder was created.
std::size_t temp_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".tmp";
  return n;
}

// A payload bigger than one 64 KiB piece, its gzip and its digest.
struct Fixture {
  TempDir dir;
  std::string payload;
  std::vector<unsigned char> gz;
  std::string digest;
  // The parent folders do not exist at first, so a successful ensure() has to create them.
  fs::path target = dir / "Orvantis/bin/newt-test";

  Fixture() {
    // Grows to at least 200,000 bytes, more than three pieces of 65,536 (196,608), so the copy
    // loop has to run several times and end on a partial piece.
    for (int i = 0; payload.size() < 200'000; ++i) payload += "line " + std::to_string(i * 7919) + "\n";
    gz = gzip_of(payload);
    const fs::path plain = dir.write("plain", payload);
    digest = *sha256_file_hex(plain);
    // Needed only for computing the digest.
    fs::remove(plain);
  }
  // An empty `expected` selects the payload's true digest.
  NewtSource source(std::string expected = {}) const { return {gz, expected.empty() ? digest : expected}; }
  Result<fs::path> ensure(std::string expected = {}) const {
    return run_sync(ensure_newt_executable_at(target, source(expected)));
  }
};

TEST(NewtEmbed, WritesThenReusesThenRepairs) {
  Fixture f;
  auto first = f.ensure();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, f.target);
  EXPECT_EQ(TempDir::read(f.target), f.payload);
  EXPECT_EQ(fs::status(f.target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(temp_files_in(f.target.parent_path()), 0u);

  // Intact: reused, not written again.
  const auto stamp = fs::last_write_time(f.target);
  // Set back by an hour so that a rewrite shows in the time stamp even if it happens within the
  // same clock tick.
  fs::last_write_time(f.target, stamp - std::chrono::hours(1));
  ASSERT_TRUE(f.ensure().ok());
  EXPECT_EQ(fs::last_write_time(f.target), stamp - std::chrono::hours(1));

  // One byte altered: replaced by a fresh copy.
  std::string altered = f.payload;
  // The size stays the same, so only a comparison of the content can notice the change.
  altered[1000] ^= 1;
  f.dir.write("Orvantis/bin/newt-test", altered);
  ASSERT_TRUE(f.ensure().ok());
  EXPECT_EQ(TempDir::read(f.target), f.payload);
}

TEST(NewtEmbed, ExpectedDigestIgnoresCaseAndSurroundingSpace) {
  Fixture f;
  std::string upper = f.digest;
  // The cast to unsigned char is required because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = f.ensure("  " + upper + "\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(TempDir::read(f.target), f.payload);
}

TEST(NewtEmbed, Failures) {
  Fixture f;
  const std::string wrong(64, 'A');
  auto mismatch = f.ensure(" " + wrong + " ");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "Xác thực SHA-256 cho newt thất bại: mong đợi " + std::string(64, 'a') + ", thực tế " + f.digest);
  EXPECT_FALSE(fs::exists(f.target));
  EXPECT_EQ(temp_files_in(f.target.parent_path()), 0u);

  auto cut = f.gz;
  cut.resize(cut.size() / 2);
  auto truncated = run_sync(ensure_newt_executable_at(f.target, {cut, f.digest}));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message(), "unexpected end of file");
  auto bad = f.gz;
  bad[bad.size() - 6] ^= 0xff;  // the CRC-32 in the trailer
  auto corrupt = run_sync(ensure_newt_executable_at(f.target, {bad, f.digest}));
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().message(), "incorrect data check");
  EXPECT_EQ(temp_files_in(f.target.parent_path()), 0u);

  auto no_parent = write_carried_copy("newt-1.20.0", f.source());
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "đường dẫn đích không có thư mục cha: newt-1.20.0");

  // A file where newt's folder goes: the error names the folder.
  TempDir home;
  const fs::path blocked = home.write("Orvantis", "a file, not a folder") / "bin";
  auto no_folder = write_carried_copy(blocked / "newt-1.20.0", f.source());
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message().rfind("không tạo được thư mục '" + blocked.string() + "': ", 0), 0u)
      << no_folder.error().message();
}

// Replacing an older newt on a full disk or in a read-only folder: the error
// names the file, the older newt stays, no temporary file is left.
TEST(NewtEmbed, FullOrReadOnlyDiskKeepsThePreviousFile) {
  const Fixture f;
  for (const auto& fault : testing::kDiskFaults) {
    // 128 KiB is 131,072 bytes, less than the payload of 200,000, so the new copy cannot fit.
    testing::SmallDisk disk(128 * 1024);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const fs::path target = disk.write("Orvantis/bin/newt-test", "older newt");
    // Applied only after the older newt is in place, since that write has to succeed.
    fault.apply(disk);
    auto written = write_carried_copy(target, f.source());
    ASSERT_FALSE(written.ok()) << fault.name;
    const std::string message = written.error().message();
    EXPECT_NE(message.find("'" + target.string() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("(os error " + std::to_string(fault.code) + ")"), std::string::npos) << message;
    EXPECT_EQ(TempDir::read(target), "older newt") << fault.name;
    EXPECT_EQ(temp_files_in(target.parent_path()), 0u) << fault.name;
  }
}

TEST(NewtEmbed, FolderOnTheTargetIsNotReusedAndFailsWithTheSystemError) {
  Fixture f;
  // A file cannot take the place of a folder, so the call must fail, leave the folder alone and
  // remove its temporary file.
  fs::create_directories(f.target);
  auto r = f.ensure();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(f.target));
  EXPECT_EQ(temp_files_in(f.target.parent_path()), 0u);
}

TEST(NewtEmbed, InstallOverAWrongFileReplacesIt) {
  Fixture f;
  fs::create_directories(f.target.parent_path());
  // Stands for a finished temporary copy in the target's own folder; after the install it must be
  // gone under this name.
  const auto temp = f.dir.write("Orvantis/bin/" + temp_file_name(), f.payload);
  f.dir.write("Orvantis/bin/newt-test", "old");
  auto r = install_verified(temp, f.digest, f.digest, f.target);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(TempDir::read(f.target), f.payload);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(NewtEmbed, ConcurrentWritersEndWithOneVerifiedFile) {
  Fixture f;
  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own element, and the results are read after the joins, so no lock is needed.
  std::vector<Result<fs::path>> results(4, Error("not run"));
  std::vector<std::thread> writers;
  for (auto& r : results) writers.emplace_back([&] { r = f.ensure(); });
  for (auto& w : writers) w.join();
  for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(TempDir::read(f.target), f.payload);
  EXPECT_EQ(temp_files_in(f.target.parent_path()), 0u);
}

TEST(NewtEmbed, TemporaryNameIsAVersion4Uuid) {
  const std::string name = temp_file_name();
  // The prefix ".newt-" has 6 characters, the UUID 36 and ".tmp" 4.
  ASSERT_EQ(name.size(), 6 + 36 + 4);
  EXPECT_EQ(name.substr(0, 6), ".newt-");
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // In a UUID the version digit follows 8 + 1 + 4 + 1 = 14 characters.
  EXPECT_EQ(name[6 + 14], '4');
  // Two calls must differ, because concurrent writers share the folder.
  EXPECT_NE(name, temp_file_name());
}

TEST(NewtEmbed, PathFollowsTheLocalDataFolder) {
  TempDir home;
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is replaced, since the pointer from getenv may not survive setenv.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  // XDG_DATA_HOME wins when it is set; without it the path falls back to .local/share under HOME.
  EXPECT_EQ(newt_executable_path(), home / "data/Orvantis/bin" / std::string(NEWT_FILE_NAME));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(newt_executable_path(), home / ".local/share/Orvantis/bin/newt-1.20.0");
  ::setenv("HOME", saved_home.c_str(), 1);
}

// The build's own carried copy decompresses to the file NEWT_SHA256 names.
TEST(NewtEmbed, CarriedCopyMatchesItsDigest) {
  TempDir dir;
  const std::string digest = NEWT_SHA256;
  ASSERT_EQ(digest.size(), 64u);
  // The "bin" folder does not exist yet, so this takes the full path of decompressing, checking
  // and installing.
  auto r = run_sync(ensure_newt_executable_at(dir / "bin/newt", {carried_newt_gz(), digest}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*sha256_file_hex(*r), digest);
}

}  // namespace
}  // namespace orvantis::pangolin
