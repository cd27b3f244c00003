// Windows known folders through SHGetKnownFolderPath.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/known_folders.hpp"

namespace orvantis::platform {
namespace {

// Gives nullopt when the shell cannot supply the folder, so callers of the three functions below
// must handle its absence.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && raw != nullptr) result = std::filesystem::path(raw);
  // The caller owns this buffer even if the call failed, and null is accepted. The path above has
  // already copied the text.
  CoTaskMemFree(raw);
  return result;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return known_folder(FOLDERID_Profile); }
std::optional<std::filesystem::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }
std::optional<std::filesystem::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

}  // namespace orvantis::platform
