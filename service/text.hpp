#pragma once
// Turning paths into text that is safe to place inside the generated scripts.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orvantis::service {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path as UTF-8 text for display (invalid characters replaced).
std::string display_text(const std::filesystem::path& path);

// Refuses control characters and the characters shells give meaning to.
Status validate_service_path(const std::filesystem::path& path, std::string_view label);

// For a single-quoted PowerShell string.
std::string escape_powershell(std::string_view text);
// For a double-quoted argument in a batch file.
std::string escape_batch(std::string_view text);
// For a double-quoted word on a systemd ExecStart= line.
std::string escape_systemd(std::string_view text);
// For the text of an XML element.
std::string escape_xml(std::string_view text);

}  // namespace orvantis::service
