#include "cli/global_options.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "config/deployment.hpp"
#include "net/proxy.hpp"
#include "platform/path_text.hpp"

namespace orvantis::cli::detail {
namespace {

namespace dep = deployment;

// The values a choice option takes, in the order its help lists them.
template <class Value>
using Choices = std::vector<std::pair<std::string, Value>>;

const Choices<BackendMode> kBackends = {
    {"auto", BackendMode::Auto}, {"pangolin", BackendMode::Pangolin}, {"native", BackendMode::Native}};
const Choices<log::Format> kLogFormats = {{"text", log::Format::Text}, {"json", log::Format::Json}};

template <class Value>
std::vector<std::string> names_of(const Choices<Value>& choices) {
  std::vector<std::string> names;
  for (const auto& choice : choices) names.push_back(choice.first);
  return names;
}

// "a | b | c", as the help describes the choices.
template <class Value>
std::string listed(const Choices<Value>& choices) {
  std::string text;
  for (const auto& choice : choices) text += (text.empty() ? "" : " | ") + choice.first;
  return text;
}

template <class Value>
std::string name_of(const Choices<Value>& choices, Value value) {
  auto it = std::find_if(choices.begin(), choices.end(), [value](const auto& c) { return c.second == value; });
  return it == choices.end() ? std::string() : it->first;
}

// The name was checked against the choices when it was parsed; the first
// choice stands in for one that was not.
template <class Value>
Value value_of(const Choices<Value>& choices, const std::string& name) {
  auto it = std::find_if(choices.begin(), choices.end(), [&name](const auto& c) { return c.first == name; });
  return it == choices.end() ? choices.front().second : it->second;
}

// A choice option: its value checked against the choices, and at the top
// level its default (that of a fresh `Cli`) shown.
template <class Value>
void add_choice(CLI::Option* option, const Choices<Value>& choices, Value fallback, bool with_env) {
  option->check(CLI::IsMember(names_of(choices)));
  if (with_env) option->default_str(name_of(choices, fallback));
}

const CLI::Validator kProxyUrl(
    [](std::string& value) -> std::string {
      auto setting = net::parse_proxy_setting(value);
      return setting ? std::string() : setting.error();
    },
    "", "proxy");

std::optional<std::string> given(const CLI::Option* o, const std::string& value) {
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return value;
}

}  // namespace

void add_globals(CLI::App& app, GlobalValues& g, bool with_env, bool with_token) {
  auto env = [&](CLI::Option* o, const char* name) {
    if (with_env) o->envname(name);
    return o;
  };
  const Cli fresh;
  g.opt_control_url =
      env(app.add_option("--control-url", g.control_url,
                         std::string("Control Plane URL (mặc định ") + dep::kControlUrl + ", ghi đè credentials.toml)"),
          "ORVANTIS_CONTROL_URL");
  g.opt_control_url->type_name("CONTROL_URL");
  g.opt_edge_addr = env(
      app.add_option("--edge-addr", g.edge_addr,
                     std::string("Địa chỉ Edge Node host:port (mặc định ") + dep::kEdgeHanoi + ", ghi đè --region)"),
      "ORVANTIS_EDGE_ADDR");
  g.opt_edge_addr->type_name("EDGE_ADDR");
  if (with_token) {
    g.opt_token = env(app.add_option("--token", g.token, "API Token (ghi đè credentials.toml)"), "ORVANTIS_TOKEN");
    g.opt_token->type_name("TOKEN");
  }
  g.opt_token_file =
      env(app.add_option("--token-file", g.token_file,
                         "Đọc API Token từ tệp này (một dòng; thay cho --token, không lộ trên dòng lệnh)"),
          "ORVANTIS_TOKEN_FILE");
  g.opt_token_file->type_name("TOKEN_FILE");
  g.opt_creds_file = env(app.add_option("--creds-file", g.creds_file, "Đường dẫn tệp lưu credentials.toml tùy chọn"),
                         "ORVANTIS_CREDS_FILE");
  g.opt_creds_file->type_name("CREDS_FILE");
  g.opt_backend =
      env(app.add_option("--backend", g.backend, "Chế độ tầng truyền tải dữ liệu (" + listed(kBackends) + ")"),
          "ORVANTIS_BACKEND");
  add_choice(g.opt_backend->type_name("BACKEND"), kBackends, fresh.backend, with_env);
  g.opt_log_format =
      env(app.add_option("--log-format", g.log_format,
                         "Định dạng dòng nhật ký (" + listed(kLogFormats) + ": mỗi dòng một đối tượng JSON)"),
          "ORVANTIS_LOG_FORMAT");
  add_choice(g.opt_log_format->type_name("LOG_FORMAT"), kLogFormats, fresh.log_format, with_env);
  g.opt_proxy = env(app.add_option("--proxy", g.proxy,
                                   "Proxy cho mọi kết nối ra ngoài: http://, https://, socks5://, socks5h://HOST:PORT "
                                   "(có thể kèm USER:PASS@) hoặc none; mặc định theo https_proxy, HTTPS_PROXY, "
                                   "all_proxy, ALL_PROXY và no_proxy"),
                    "ORVANTIS_PROXY");
  g.opt_proxy->type_name("PROXY")->check(kProxyUrl);
}

void merge_globals(const GlobalValues& g, Cli& cli) {
  if (auto v = given(g.opt_log_format, g.log_format)) cli.log_format = value_of(kLogFormats, *v);
  if (auto v = given(g.opt_control_url, g.control_url)) cli.control_url = v;
  if (auto v = given(g.opt_edge_addr, g.edge_addr)) cli.edge_addr = v;
  if (auto v = given(g.opt_token, g.token)) cli.token = v;
  if (auto v = given(g.opt_token_file, g.token_file)) cli.token_file = platform::path_from_utf8(*v);
  if (auto v = given(g.opt_creds_file, g.creds_file)) cli.creds_file = platform::path_from_utf8(*v);
  if (auto v = given(g.opt_backend, g.backend)) cli.backend = value_of(kBackends, *v);
  if (auto v = given(g.opt_proxy, g.proxy)) cli.proxy = v;
}

}  // namespace orvantis::cli::detail
