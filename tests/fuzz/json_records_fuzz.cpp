// The JSON readers of outside documents: Control Plane records and the update
// manifest. Any input either fails with an error or decodes; nesting past the
// limit always fails before the parser sees it; nothing crashes or overflows.
#include <cstdlib>
#include <string_view>

#include "control/records.hpp"
#include "platform/text.hpp"
#include "updater/manifest.hpp"

namespace {

using namespace orvantis;

template <class T>
void decode_as(std::string_view text, bool too_deep) {
  auto record = control::decode_record<T>(text);
  if (record && too_deep) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool too_deep = text::json_nesting_fault(text).has_value();
  decode_as<control::TunnelListPayload>(text, too_deep);
  decode_as<control::PangolinStatus>(text, too_deep);
  decode_as<control::NewtGrant>(text, too_deep);
  decode_as<control::PrivateResourceInfo>(text, too_deep);
  decode_as<control::DeviceStartResponse>(text, too_deep);
  decode_as<control::DevicePollResponse>(text, too_deep);
  auto manifest = updater::decode_manifest(text);
  if (manifest && too_deep) std::abort();
  if (manifest) {
    for (auto os : {"linux", "windows", "macos"}) {
      if (auto names = updater::asset_candidates(os, "x86_64")) (void)updater::select_asset(*manifest, *names);
    }
  }
  return 0;
}
