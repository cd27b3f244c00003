#pragma once
// A token kept in a file of its own (`--token-file`, `ORVANTIS_TOKEN_FILE`)
// or given on standard input (`login -`), so it stays off command lines.

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace orvantis::config {

// More than this is not a token; reading stops there.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

// The token of a text: trailing line ends and spaces removed; an error when
// nothing is left or it holds a line break or a control character inside.
Result<std::string> token_from_text(std::string text, const std::string& source);

// Reads and checks the file; errors name it.
Result<std::string> read_token_file(const std::filesystem::path& path);

// The same for an open stream (standard input), named `source` in errors.
Result<std::string> read_token_stream(std::FILE* stream, const std::string& source);

// The notice for a token file that other users may read, else empty.
std::string token_file_warning(const std::filesystem::path& path);

}  // namespace orvantis::config
