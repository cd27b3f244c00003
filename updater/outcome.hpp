#pragma once
// The result of one update run and how the `update` command prints it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

namespace orvantis::updater {

struct UpToDate {
  std::string version;
  std::optional<std::string> git_sha;
};

struct UpdateAvailable {
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> latest_git_sha;
  std::string asset;
};

struct Updated {
  std::string previous_version;
  std::string new_version;
  std::optional<std::string> new_git_sha;
  std::string asset;
  std::filesystem::path path;
};

using UpdateOutcome = std::variant<UpToDate, UpdateAvailable, Updated>;

// Pretty JSON (two-space indent, keys in order, nulls) with a final line break.
std::string outcome_json(const UpdateOutcome& outcome);
// A failure for --json: {"status": "error", "error": message, "causes": [...]}.
std::string error_json(const Error& error);

// The sentence printed without --json.
std::string outcome_text(const UpdateOutcome& outcome);

// "v" + a version as printed: one "v" even when the manifest already writes
// "v0.2.0", and safe for the terminal.
std::string version_text(std::string_view version);

}  // namespace orvantis::updater
