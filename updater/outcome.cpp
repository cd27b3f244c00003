#include "updater/outcome.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

namespace orvantis::updater {
namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes an explicit null, so the key is present either way and readers need not
// test for it.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Texts of the manifest, made safe for the terminal.
std::string shown(std::string_view text) { return text::printable(text); }

std::string sha_suffix(const std::optional<std::string>& sha) { return sha ? " (" + shown(*sha) + ")" : ""; }

std::string with_v(std::string_view version) { return version_text(version); }

// The `status` string tells a reader which alternative, and so which keys, it has. The order
// written here is the order printed, because ordered_json keeps insertion order.
struct ToJson {
  Json operator()(const UpToDate& o) const {
    return Json{{"status", "up_to_date"}, {"version", o.version}, {"git_sha", optional_text(o.git_sha)}};
  }
  Json operator()(const UpdateAvailable& o) const {
    return Json{{"status", "update_available"},
                {"current_version", o.current_version},
                {"latest_version", o.latest_version},
                {"latest_git_sha", optional_text(o.latest_git_sha)},
                {"asset", o.asset}};
  }
  Json operator()(const Updated& o) const {
    return Json{{"status", "updated"},
                {"previous_version", o.previous_version},
                {"new_version", o.new_version},
                {"new_git_sha", optional_text(o.new_git_sha)},
                {"asset", o.asset},
                {"path", platform::path_to_utf8(o.path)}};
  }
};

struct ToText {
  std::string operator()(const UpToDate& o) const {
    return "[Orvantis] Bạn đang dùng phiên bản mới nhất: " + with_v(o.version) + sha_suffix(o.git_sha) + ".\n";
  }
  std::string operator()(const UpdateAvailable& o) const {
    return "[Orvantis] Đã có bản cập nhật mới: " + with_v(o.current_version) + " -> " + with_v(o.latest_version) +
           sha_suffix(o.latest_git_sha) + " (" + shown(o.asset) + ").\nChạy `orvantis update` để nâng cấp ngay.\n";
  }
  // The path is cleaned like the manifest's texts, since directory names can hold control
  // characters too.
  std::string operator()(const Updated& o) const {
    return "[Orvantis] Đã cập nhật thành công: " + with_v(o.previous_version) + " -> " + with_v(o.new_version) +
           sha_suffix(o.new_git_sha) + "\n  Gói tải : " + shown(o.asset) +
           "\n  Vị trí  : " + shown(platform::path_to_utf8(o.path)) + "\n";
  }
};

}  // namespace

// "0.2.0" becomes "v0.2.0", "v0.2.0" stays as it is, and "V0.2.0" keeps its capital. An empty
// version gives just "v"; the emptiness test also keeps front() from being called on nothing.
std::string version_text(std::string_view version) {
  const bool has_v = !version.empty() && (version.front() == 'v' || version.front() == 'V');
  // Appended rather than "v" + text: GCC 12 reports a false overlap for that at -O3.
  std::string out = has_v ? std::string() : std::string(1, 'v');
  out += text::printable(version);
  return out;
}

// The library's default handler throws on invalid UTF-8, so the replace handler is what keeps this
// call from failing after an update has already been installed. The `false` leaves Vietnamese and
// other non-ASCII letters unescaped.
std::string outcome_json(const UpdateOutcome& outcome) {
  // A path that is not valid UTF-8 is still printed, with replacement characters.
  return std::visit(ToJson{}, outcome).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string error_json(const Error& error) {
  const Json json{{"status", "error"}, {"error", error.message()}, {"causes", error.causes()}};
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string outcome_text(const UpdateOutcome& outcome) { return std::visit(ToText{}, outcome); }

}  // namespace orvantis::updater
