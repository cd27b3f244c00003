/*
 * Checks how the updater reads a release manifest and picks the file to download. decode_manifest
 * turns the JSON text into an ArtifactManifest, asset_candidates lists the file names that fit a
 * platform in order of preference, and select_asset joins the two into one name and digest. The
 * tests take these steps one at a time, building the manifest by hand where decoding is not the
 * point. Failures come back as errors whose text is part of what is checked.
 */
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace orvantis::updater {
namespace {

const std::string kDigest(64, 'a');

// A digest can arrive in two shapes: a plain string under "sha256" or an object under "artifacts".
// Unknown members such as "extra" and "size" must not fail the decoding, so a manifest can gain
// fields without breaking updaters already installed.
TEST(Manifest, DecodesMembersAndIgnoresOthers) {
  auto m = decode_manifest(R"({"version":"v0.2.0","git_sha":"abc","sha256":{"x":"d1"},
      "artifacts":{"y":{"sha256":"d2","size":5}},"extra":1})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "v0.2.0");
  EXPECT_EQ(m->git_sha, "abc");
  EXPECT_EQ(m->sha256.at("x"), "d1");
  EXPECT_EQ(m->artifacts.at("y").sha256, "d2");

  // Only the version is given a value here: a null git_sha decodes to an empty optional, and
  // absent maps decode to empty ones.
  auto bare = decode_manifest(R"({"version":"1","git_sha":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->git_sha);
  EXPECT_TRUE(bare->sha256.empty() && bare->artifacts.empty());
}

// Covers a missing version, text that is not JSON, a version of the wrong type, a top level that
// is not an object, an artifact entry without its digest, and an array where the digest map
// belongs.
TEST(Manifest, RejectsMalformedDocuments) {
  for (const char* body : {R"({"git_sha":"abc"})", "not json", R"({"version":2})", "[]",
                           R"({"version":"1","artifacts":{"y":{}}})", R"({"version":"1","sha256":[]})"}) {
    auto m = decode_manifest(body);
    EXPECT_FALSE(m) << body;
  }
  // The error has to name the missing member.
  EXPECT_NE(decode_manifest("{}").error().message().find("version"), std::string::npos);
}

TEST(Manifest, NestingIsBoundedBeforeParsing) {
  auto nested = [](std::size_t depth) {
    // The outer object is itself one level, so depth 127 makes 128 levels and passes, while depth
    // 128 makes 129 and is refused.
    return "{\"version\":\"1\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(decode_manifest(nested(127)));
  // The first value is just past the limit. The large ones would put a recursive parser's stack at
  // risk if the depth were checked during or after parsing.
  for (std::size_t depth : {128u, 5'000u, 400'000u}) {
    auto m = decode_manifest(nested(depth));
    ASSERT_FALSE(m) << depth;
    EXPECT_EQ(m.error().message(), "JSON nested deeper than 128 levels");
  }
}

// The order of names matters, because select_asset takes the first one that qualifies. Windows on
// aarch64 ends with the x86_64 build as a fallback, and macOS ends with the universal one. An
// unknown system or processor gives nullopt rather than an empty list.
TEST(Manifest, CandidatesPerPlatform) {
  using List = std::vector<std::string>;
  struct Case {
    const char* os;
    const char* arch;
    std::optional<List> names;
  } cases[] = {
      {"windows", "x86_64", List{"orvantis-windows-x86_64.exe", "orvantis-windows-amd64.exe"}},
      {"windows", "aarch64",
       List{"orvantis-windows-aarch64.exe", "orvantis-windows-arm64.exe", "orvantis-windows-x86_64.exe"}},
      {"linux", "x86_64", List{"orvantis-linux-x86_64", "orvantis-linux-amd64"}},
      {"linux", "aarch64", List{"orvantis-linux-aarch64", "orvantis-linux-arm64"}},
      {"macos", "x86_64", List{"orvantis-darwin-x86_64", "orvantis-darwin-amd64", "orvantis-darwin-universal"}},
      {"macos", "aarch64", List{"orvantis-darwin-aarch64", "orvantis-darwin-arm64", "orvantis-darwin-universal"}},
      {"freebsd", "x86_64", std::nullopt},
      {"linux", "riscv64", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_candidates(c.os, c.arch), c.names) << c.os << "/" << c.arch;
}

TEST(Manifest, SelectsFirstAssetWithAFullLengthDigest) {
  const std::vector<std::string> linux = *asset_candidates("linux", "x86_64");
  // Padded and in upper case: it counts as full length only once the space and tab are trimmed,
  // and it must come back as 64 lower-case "b".
  const std::string upper = " " + std::string(64, 'B') + "\t";
  struct Case {
    const char* what;
    std::map<std::string, std::string> sha256;
    std::map<std::string, std::string> artifacts;
    std::vector<std::string> candidates;
    std::string name, digest;
  } cases[] = {
      {"first candidate",
       {{"orvantis-linux-x86_64", kDigest}, {"orvantis-linux-amd64", kDigest}},
       {},
       linux,
       "orvantis-linux-x86_64",
       kDigest},
      {"63 chars skipped",
       {{"orvantis-linux-x86_64", std::string(63, 'a')}, {"orvantis-linux-amd64", kDigest}},
       {},
       linux,
       "orvantis-linux-amd64",
       kDigest},
      {"65 chars skipped",
       {{"orvantis-linux-x86_64", std::string(65, 'a')}},
       {{"orvantis-linux-amd64", kDigest}},
       linux,
       "orvantis-linux-amd64",
       kDigest},
      {"trimmed, lower case",
       {{"orvantis-linux-x86_64", upper}},
       {},
       linux,
       "orvantis-linux-x86_64",
       std::string(64, 'b')},
      {"sha256 map wins",
       {{"orvantis-linux-x86_64", kDigest}},
       {{"orvantis-linux-x86_64", std::string(64, 'c')}},
       linux,
       "orvantis-linux-x86_64",
       kDigest},
      {"bad in sha256, good in artifacts",
       {{"orvantis-linux-x86_64", "short"}},
       {{"orvantis-linux-x86_64", std::string(64, 'c')}},
       linux,
       "orvantis-linux-x86_64",
       std::string(64, 'c')},
      {"windows arm falls back to x86_64",
       {{"orvantis-windows-x86_64.exe", kDigest}},
       {},
       *asset_candidates("windows", "aarch64"),
       "orvantis-windows-x86_64.exe",
       kDigest},
  };
  for (const auto& c : cases) {
    // The digests of the first map go in as the "sha256" member; those of the second are added
    // below as artifact entries, which serve when the first map has no usable digest for the name.
    ArtifactManifest m{"1.0.0", std::nullopt, c.sha256, {}};
    for (const auto& [name, digest] : c.artifacts) m.artifacts[name] = ManifestArtifactEntry{digest};
    auto chosen = select_asset(m, c.candidates);
    ASSERT_TRUE(chosen) << c.what << ": " << chosen.error().message();
    EXPECT_EQ(chosen->name, c.name) << c.what;
    EXPECT_EQ(chosen->sha256, c.digest) << c.what;
  }
}

// Each entry fails for its own reason: the Linux one has a 3-character digest, and the darwin one
// has a full digest but is no candidate for this platform. The message lists the names that were
// looked for, not those found.
TEST(Manifest, NoQualifyingAssetNamesTheCandidates) {
  ArtifactManifest m{
      "1.0.0", std::nullopt, {{"orvantis-linux-x86_64", "abc"}, {"orvantis-darwin-x86_64", kDigest}}, {}};
  auto chosen = select_asset(m, *asset_candidates("linux", "x86_64"));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(),
            "Không tìm thấy bản phân phối phù hợp (orvantis-linux-x86_64, orvantis-linux-amd64) trong "
            "artifact-manifest.json");
}

}  // namespace
}  // namespace orvantis::updater
