/*
 * Feeds argument lists to parse_cli and checks the command it yields, the exit code and the text
 * on both output streams. parse captures one run, and ok adds the expectation that the run
 * succeeds. Tests in the Args fixture start with the listed variables cleared and set the ones
 * they need, since the environment is shared by the whole process. Many tests are tables run
 * through one loop, so a new case is usually a new row. Several compare complete error texts, so a
 * change of wording in the parsers has to be made here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cli/args.hpp"
#include "config/origin.hpp"

namespace orvantis::cli {
namespace {

// Both streams are kept apart because the stream is part of what is checked: requested help goes
// to `out`, usage errors go to `err`.
struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

// The texts are copied out after parse_cli has returned, so they hold everything written during
// the run.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  Parsed p{parse_cli(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// A failed parse is recorded together with its error text but does not end the test, because
// EXPECT_TRUE carries on. The caller then gets a default Cli, so a test that goes on to read a
// particular command depends on the parse having succeeded.
Cli ok(std::vector<std::string> args) {
  auto p = parse(args);
  EXPECT_TRUE(p.outcome.cli.has_value()) << p.err;
  return p.outcome.cli.value_or(Cli{});
}

// Environment variables of the global options are cleared for every test.
class Args : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test may leave these variables set, as
  // EnvironmentFillsAbsentOptionsAndTheCommandLineWins does. A variable missing from the list
  // would carry over from one test, or from the developer's shell, into the next.
  void SetUp() override {
    for (const char* name :
         {"ORVANTIS_CONTROL_URL", "ORVANTIS_EDGE_ADDR", "ORVANTIS_TOKEN", "ORVANTIS_CREDS_FILE", "ORVANTIS_BACKEND",
          "ORVANTIS_UPDATE_URL", "ORVANTIS_LOG_FORMAT", "ORVANTIS_PROXY", "ORVANTIS_TOKEN_FILE"})
      ::unsetenv(name);
  }
};

// An empty command line parses to a Cli without a command, and the caller decides what to do with
// it. `service` without an action is different: that ends with exit code 2.
TEST_F(Args, NoSubcommandIsNotAnError) {
  Cli cli = ok({});
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_EQ(cli.backend, BackendMode::Auto);
}

TEST_F(Args, UsageErrorsExitTwoWithMessageAndUsage) {
  // The rows fail for different reasons. 70000 is above 65535, `0x10` is not decimal, and `Native`
  // differs from the accepted `native` only in case. `tcp --port 8080` gives the public port but
  // not the local one. `--token` is refused after `login`, although LoginTokenSources shows it
  // accepted before. The last two rows lack a value and have one positional too many.
  const std::vector<std::vector<std::string>> cases = {
      {"http", "70000"},
      {"http"},
      {"tcp", "--port", "8080"},
      {"login", "--token", "x"},
      {"--backend", "Native"},
      {"--nope"},
      {"http", "3000", "--no-inspect=x"},
      {"http", "0x10"},
      {"private", "1.2.3.4", "--cidr", "yes"},
      {"http", "3000", "--token"},
      {"up", "a", "b"},
  };
  for (const auto& args : cases) {
    auto p = parse(args);
    EXPECT_FALSE(p.outcome.cli.has_value()) << args.front();
    EXPECT_EQ(p.outcome.exit_code, 2) << args.front();
    EXPECT_NE(p.err.find("Usage: orvantis"), std::string::npos) << p.err;
    // The message and the usage both go to standard error, so standard output stays empty on a
    // refusal.
    EXPECT_TRUE(p.out.empty());
  }
}

// Help and version return no Cli even though they succeed, so an empty `outcome.cli` alone does
// not mean failure; the exit code tells the two apart.
TEST_F(Args, HelpAndVersionExitZeroOnStandardOutput) {
  auto version = parse({"-V"});
  EXPECT_EQ(version.out, "orvantis 0.1.0\n");
  EXPECT_EQ(version.outcome.exit_code, 0);
  EXPECT_EQ(parse({"--version"}).out, "orvantis 0.1.0\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"http", "--help"}, {"help"}, {"help", "http"}, {"service", "help", "install"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_FALSE(p.outcome.cli.has_value());
    EXPECT_FALSE(p.out.empty());
    EXPECT_TRUE(p.err.empty());
  }
  EXPECT_NE(parse({"help", "http"}).out.find("Cổng local đang chạy (VD: 3000, 8080)"), std::string::npos);
  // PORT's text is the port's alone (none for tcp); the other forms follow the options.
  const std::string http = parse({"http", "--help"}).out, tcp = parse({"tcp", "--help"}).out;
  // Gives the text from `start` to the end of its line, or an empty string when `start` is absent.
  // Without a later newline the computed length is larger than what remains, and substr cuts it at
  // the end of the text.
  const auto line_of = [](const std::string& help, const std::string& start) {
    const auto at = help.find(start);
    return at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
  };
  // The newline in the expected text matters: it shows that nothing follows the port's description
  // on that line, so the other target forms must be listed elsewhere.
  EXPECT_NE(http.find("Cổng local đang chạy (VD: 3000, 8080)\n"), std::string::npos) << http;
  EXPECT_NE(line_of(http, "PORT cũng có thể").find("https://localhost:8443"), std::string::npos) << http;
  // The padding is trimmed before the comparison, so any description after REQUIRED would remain
  // and fail it. An absent line gives an empty string, which fails as well.
  std::string tcp_port = line_of(tcp, "  port PORT REQUIRED");
  while (tcp_port.ends_with(' ')) tcp_port.pop_back();
  EXPECT_EQ(tcp_port, "  port PORT REQUIRED") << tcp;
  EXPECT_NE(tcp.find("PORT cũng có thể là socket Unix: unix:/run/app.sock."), std::string::npos) << tcp;
  // The expected text stops inside the parenthesis, which leaves the address itself free to
  // change.
  EXPECT_NE(parse({"--help"})
                .out.find("Orvantis CLI — Chia sẻ localhost, homelab, game server tốc độ cao tại Việt Nam (https://"),
            std::string::npos);
}

// `help` alone is the program's help, `service help` alone is service's: not the
// help of the help subcommand itself.
TEST_F(Args, HelpSubcommandWithoutTopicShowsItsParentsHelp) {
  // Each pair must print exactly the same text. The topic may stand on either side, so `help
  // service` and `service help` are both compared with `service --help`.
  const struct {
    std::vector<std::string> help, same_as;
  } cases[] = {
      {{"help"}, {"--help"}},
      {{"service", "help"}, {"service", "--help"}},
      {{"help", "service"}, {"service", "--help"}},
      {{"service", "help", "status"}, {"service", "status", "--help"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.help);
    EXPECT_EQ(p.outcome.exit_code, 0) << c.help.back();
    EXPECT_EQ(p.out, parse(c.same_as).out) << c.help.back();
  }
  // Equal outputs alone would not show that the right text was printed, so these two look at the
  // content: not the help of `help`, and a service help that names an action.
  EXPECT_EQ(parse({"help"}).out.find("Usage: orvantis help"), std::string::npos);
  EXPECT_NE(parse({"service", "help"}).out.find("install"), std::string::npos);
}

// A flag takes no value; "--flag=value" is a usage error whatever the value.
TEST_F(Args, FlagsGivenAValueAreUsageErrors) {
  // `error` is only the part that differs between rows; the loop adds the fixed words around it.
  // The `--insecure-dev-tls=` row shows that an empty text after the equals sign is still a value
  // and is reported as ''.
  const struct {
    std::vector<std::string> args;
    std::string error, usage;
  } cases[] = {
      {{"private", "1.2.3.4", "--cidr=false"}, "unexpected value 'false' for '--cidr'", "orvantis private"},
      {{"http", "3000", "--no-inspect=false"}, "unexpected value 'false' for '--no-inspect'", "orvantis http"},
      {{"service", "install", "--dry-run=1"}, "unexpected value '1' for '--dry-run'", "orvantis service install"},
      {{"update", "--check=true"}, "unexpected value 'true' for '--check'", "orvantis update"},
      {{"up", "--insecure-dev-tls="}, "unexpected value '' for '--insecure-dev-tls'", "orvantis up"},
      // Help and version flags too: they would otherwise print and succeed.
      {{"--help=x"}, "unexpected value 'x' for '--help'", "orvantis"},
      {{"--version=1"}, "unexpected value '1' for '--version'", "orvantis"},
      {{"-V=1"}, "unexpected value '1' for '-V'", "orvantis"},
      {{"http", "--help=1"}, "unexpected value '1' for '--help'", "orvantis http"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome.exit_code, 2) << c.error;
    EXPECT_FALSE(p.outcome.cli.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and the rest of the usage may vary. The space after the command keeps `orvantis up` from
    // matching a usage of `orvantis update`.
    EXPECT_EQ(p.err.rfind("error: " + c.error + " found; no more were expected\n\nUsage: " + c.usage + " ", 0), 0u)
        << p.err;
  }
  // Options that take a value still take it after "=".
  EXPECT_EQ(std::get<command::Private>(*ok({"private", "1.2.3.4", "--name=a=b"}).command).name, "a=b");
}

// An environment variable that is set, even to nothing, counts as the same
// value typed on the command line.
TEST_F(Args, EmptyEnvironmentValuesCountAsGiven) {
#ifdef _WIN32
  // The skip leaves the test at once, so none of the checks below run on Windows.
  GTEST_SKIP() << "the C run time removes a variable that is set to nothing";
#endif
  ::setenv("ORVANTIS_EDGE_ADDR", "", 1);
  ::setenv("ORVANTIS_TOKEN", "", 1);
  ::setenv("ORVANTIS_CONTROL_URL", "", 1);
  ::setenv("ORVANTIS_CREDS_FILE", "", 1);
  ::setenv("ORVANTIS_UPDATE_URL", "", 1);
  Cli cli = ok({"update"});
  EXPECT_EQ(cli.edge_addr, "");
  // The token is optional, and an optional without a value does not equal "". This check therefore
  // tells a variable set to nothing from one that is not set.
  EXPECT_EQ(cli.token, "");
  EXPECT_EQ(cli.control_url, "");
  EXPECT_EQ(cli.creds_file, std::filesystem::path());
  EXPECT_EQ(std::get<command::Update>(*cli.command).base_url, "");
  EXPECT_EQ(ok({"--edge-addr", "x:1", "up"}).edge_addr, "x:1");  // the command line still wins
  EXPECT_EQ(ok({"up", "--token", "t"}).token, "t");

  ::setenv("ORVANTIS_BACKEND", "", 1);
  // Only certain words are accepted as a backend, so an empty one is refused, while the free texts
  // above keep it. The error names the option even though the value came from the variable.
  auto from_env = parse({"up"});
  ::unsetenv("ORVANTIS_BACKEND");
  // The variable was removed just before, so this refusal can come only from the typed empty
  // value. Both routes must end the same way.
  auto typed = parse({"--backend", "", "up"});
  EXPECT_EQ(from_env.outcome.exit_code, 2);
  EXPECT_EQ(typed.outcome.exit_code, 2);
  EXPECT_NE(from_env.err.find("--backend"), std::string::npos) << from_env.err;
  // The other variables are still set to nothing here; with the backend's removed, its default
  // applies again.
  EXPECT_EQ(ok({"up"}).backend, BackendMode::Auto);
}

TEST_F(Args, ProxyAtEveryLevelAndFromTheEnvironment) {
  EXPECT_EQ(ok({"up"}).proxy, std::nullopt);
  // `none` is kept as a value and not turned into an absent option. That lets it replace a proxy
  // from the environment, as the check further down does with ORVANTIS_PROXY set.
  EXPECT_EQ(ok({"--proxy", "none", "up"}).proxy, "none");
  EXPECT_EQ(ok({"http", "3000", "--proxy", "socks5h://u:p@h:1"}).proxy, "socks5h://u:p@h:1");
  ::setenv("ORVANTIS_PROXY", "http://h:3128", 1);
  EXPECT_EQ(ok({"login"}).proxy, "http://h:3128");
  EXPECT_EQ(ok({"--proxy", "none", "login"}).proxy, "none");  // the command line still wins
  ::unsetenv("ORVANTIS_PROXY");
  // The rows cover an unsupported scheme, an empty text and port 0. An empty proxy is refused
  // here, unlike an empty edge address from the environment.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--proxy", "ftp://u:hunter2@h:1", "up"}, {"--proxy", "", "up"}, {"up", "--proxy", "http://h:0"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome.exit_code, 2) << args[1];
    EXPECT_NE(p.err.find("error: --proxy: địa chỉ proxy không hợp lệ '"), std::string::npos) << p.err;
    // The error quotes the address it refuses, so the password part of the first row must have
    // been taken out before printing.
    EXPECT_EQ(p.err.find("hunter2"), std::string::npos) << p.err;
  }
}

// The text is help, but an action is required, so it counts as a usage error: exit code 2, on
// standard error. `service help` asks for the same kind of text and succeeds.
TEST_F(Args, ServiceWithoutActionPrintsItsHelpOnStandardError) {
  auto p = parse({"service"});
  EXPECT_EQ(p.outcome.exit_code, 2);
  EXPECT_TRUE(p.out.empty());
  EXPECT_NE(p.err.find("install"), std::string::npos);
}

TEST_F(Args, GlobalOptionsWorkBeforeAndAfterTheSubcommand) {
  Cli before = ok({"--token", "T", "http", "3000"});
  Cli after = ok({"http", "3000", "--token", "T"});
  // The whole Cli is compared, so the position of the option must leave no trace in any compared
  // field.
  EXPECT_EQ(before, after);
  EXPECT_EQ(after.token, "T");
  // Global options are accepted two levels down as well, after the action of `service`.
  Cli service = ok({"service", "status", "--creds-file", "c.toml", "--backend", "native"});
  EXPECT_EQ(service.creds_file, std::filesystem::path("c.toml"));
  EXPECT_EQ(service.backend, BackendMode::Native);
  // The option takes the word after it, which leaves `tok` as the positional token of `login`.
  Cli login_other = ok({"login", "--control-url", "https://x", "tok"});
  EXPECT_EQ(login_other.control_url, "https://x");
}

TEST_F(Args, LoginTokenSources) {
  // The global token and the positional one of `login` are separate fields. `--token G login`
  // fills only the first, so the code that signs in has to look at both.
  Cli global = ok({"--token", "G", "login"});
  EXPECT_EQ(global.token, "G");
  EXPECT_EQ(std::get<command::Login>(*global.command).token, std::nullopt);
  Cli positional = ok({"login", "P"});
  EXPECT_EQ(std::get<command::Login>(*positional.command).token, "P");
}

TEST_F(Args, LogFormatFromOptionOrVariable) {
  EXPECT_EQ(ok({"up"}).log_format, log::Format::Text);
  EXPECT_EQ(ok({"--log-format", "json", "up"}).log_format, log::Format::Json);
  EXPECT_EQ(ok({"tcp", "22", "--log-format", "json"}).log_format, log::Format::Json);
  ::setenv("ORVANTIS_LOG_FORMAT", "json", 1);
  EXPECT_EQ(ok({"up"}).log_format, log::Format::Json);
  EXPECT_EQ(ok({"up", "--log-format", "text"}).log_format, log::Format::Text);
  // Matching is case-sensitive, so `JSON` is refused although `json` is accepted.
  std::vector<const char*> refused_values{"xml", "JSON"};
#ifndef _WIN32
  refused_values.push_back("");  // the Windows C run time removes a variable set to nothing
#endif
  for (const char* refused : refused_values) {
    ::setenv("ORVANTIS_LOG_FORMAT", refused, 1);
    // A bad value from the environment stops the parse just as a typed one does, even though the
    // command line itself is valid.
    EXPECT_EQ(parse({"up"}).outcome.exit_code, 2) << refused;
  }
  ::unsetenv("ORVANTIS_LOG_FORMAT");
  EXPECT_EQ(parse({"--log-format", "yaml", "up"}).outcome.exit_code, 2);
  EXPECT_EQ(parse({"tcp", "22", "--api-port", "70000"}).outcome.exit_code, 2);
  EXPECT_EQ(parse({"http", "3000", "--api-port", "9400"}).outcome.exit_code, 2);  // http has its inspector
}

TEST_F(Args, EnvironmentFillsAbsentOptionsAndTheCommandLineWins) {
  ::setenv("ORVANTIS_BACKEND", "pangolin", 1);
  ::setenv("ORVANTIS_TOKEN", "envtok", 1);
  ::setenv("ORVANTIS_EDGE_ADDR", "env:1", 1);
  // None of the three options is typed, so all their values come from the environment.
  Cli cli = ok({"up"});
  EXPECT_EQ(cli.backend, BackendMode::Pangolin);
  EXPECT_EQ(cli.token, "envtok");
  EXPECT_EQ(cli.edge_addr, "env:1");
  // The variable still says pangolin here. A typed backend must replace it whether it stands after
  // the command, as here, or before it, as in the next check.
  EXPECT_EQ(ok({"up", "--backend", "native"}).backend, BackendMode::Native);
  EXPECT_EQ(ok({"--backend", "native", "up"}).backend, BackendMode::Native);
  EXPECT_EQ(ok({"http", "1", "--token", "cli"}).token, "cli");
  ::setenv("ORVANTIS_UPDATE_URL", "https://mirror", 1);
  // This variable fills a field of the `update` command and not a global one.
  EXPECT_EQ(std::get<command::Update>(*ok({"update"}).command).base_url, "https://mirror");
}

// The token file beats ORVANTIS_TOKEN (its token is read later, into `token`); --token beats the file.
TEST_F(Args, TokenFileAndItsPrecedence) {
  // A null pointer leaves the variable unset. An empty string would not do the same, because a
  // variable set to nothing counts as given.
  struct Case {
    std::vector<std::string> args;
    const char* env_token;
    const char* env_file;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> file;
  };
  // `token` and `file` are what the parser must leave behind, not the final choice. With a file
  // and ORVANTIS_TOKEN both given, the token stays empty so that the file's can be filled in
  // later. With `--token cli` and a file, both are kept. The `login` row shows that `--token-file`
  // may follow a command that refuses `--token` there.
  const Case cases[] = {
      {{"--token-file", "/t", "tcp", "1"}, nullptr, nullptr, std::nullopt, "/t"},
      {{"tcp", "1", "--token-file", "/t"}, nullptr, nullptr, std::nullopt, "/t"},
      {{"tcp", "1"}, nullptr, "/env", std::nullopt, "/env"},
      {{"--token-file", "/t", "tcp", "1"}, "from-env", nullptr, std::nullopt, "/t"},
      {{"tcp", "1"}, "from-env", "/env", std::nullopt, "/env"},
      {{"--token", "cli", "--token-file", "/t", "tcp", "1"}, nullptr, nullptr, "cli", "/t"},
      {{"tcp", "1", "--token=cli"}, nullptr, "/env", "cli", "/env"},
      {{"login", "--token-file", "/t"}, nullptr, nullptr, std::nullopt, "/t"},
      {{"tcp", "1"}, "from-env", nullptr, "from-env", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.env_token) ::setenv("ORVANTIS_TOKEN", c.env_token, 1);
    if (c.env_file) ::setenv("ORVANTIS_TOKEN_FILE", c.env_file, 1);
    // The variables must be set before this call and removed after the checks: SetUp does not run
    // between rows, so a leftover would change the next one.
    const Cli cli = ok(c.args);
    EXPECT_EQ(cli.token, c.token) << c.args.front();
    EXPECT_EQ(cli.token_file, c.file) << c.args.front();
    ::unsetenv("ORVANTIS_TOKEN");
    ::unsetenv("ORVANTIS_TOKEN_FILE");
  }
  EXPECT_EQ(std::get<command::Status>(*ok({"status", "--api-port", "9400", "--json"}).command),
            (command::Status{9400, true}));
  EXPECT_EQ(std::get<command::Up>(*ok({"up", "--drain-timeout", "3"}).command).drain_timeout, 3);
  EXPECT_EQ(parse({"tcp", "1", "--drain-timeout", "-1"}).outcome.exit_code, 2);
}

TEST_F(Args, SubcommandFields) {
  auto http = std::get<command::Http>(*ok({"http", "0"}).command);
  EXPECT_EQ(http, (command::Http{
                      0, "127.0.0.1", std::nullopt, std::nullopt, std::nullopt, 4040, false, false, std::nullopt, {}}));
  auto http_full =
      std::get<command::Http>(*ok({"http", "8080", "--host", "", "--subdomain", "app", "--region", "hcm", "--pin", "1",
                                   "--inspect-port", "65535", "--no-inspect", "--insecure-dev-tls"})
                                   .command);
  // An empty `--host` stays empty and does not fall back to 127.0.0.1. The inspector port is tried
  // at 65535, the top of the range.
  EXPECT_EQ(http_full, (command::Http{8080, "", "app", "hcm", "1", 65535, true, true, std::nullopt, {}}));

  // The positional is the local port and `--port` the public one. Two different numbers are used
  // so that a mix-up would show.
  auto tcp = std::get<command::Tcp>(*ok({"tcp", "3000", "--port", "8080"}).command);
  EXPECT_EQ(tcp.port, 3000);
  EXPECT_EQ(tcp.public_port, 8080);
  auto udp = std::get<command::Udp>(*ok({"udp", "19132"}).command);
  EXPECT_EQ(udp.public_port, std::nullopt);

  EXPECT_EQ(std::get<command::Up>(*ok({"up"}).command).config, "orvantis.toml");
  // The third value is the one `--allow-config-edge` sets, and the fourth belongs to `--check`, as
  // the next comparison shows.
  EXPECT_EQ(std::get<command::Up>(*ok({"up", "other.toml", "--allow-config-edge"}).command),
            (command::Up{"other.toml", false, true, false, std::nullopt}));
  // `--check` is a flag, so the word after it is the project file and not its value.
  EXPECT_EQ(std::get<command::Up>(*ok({"up", "--check", "x.toml", "--api-port", "9400"}).command),
            (command::Up{"x.toml", false, false, true, 9400}));
  // Port 0 is a given value and must stay distinct from an absent option, which the third check
  // below expects as nullopt.
  EXPECT_EQ(std::get<command::Tcp>(*ok({"tcp", "22", "--api-port", "0"}).command).api_port, 0);
  EXPECT_EQ(std::get<command::Udp>(*ok({"udp", "53", "--api-port", "9401"}).command).api_port, 9401);
  EXPECT_EQ(std::get<command::Tcp>(*ok({"tcp", "22"}).command).api_port, std::nullopt);

  auto priv = std::get<command::Private>(*ok({"private", "192.168.1.0/24", "--cidr", "--name", "nas"}).command);
  EXPECT_TRUE(priv.cidr);
  EXPECT_EQ(priv.name, "nas");
  EXPECT_EQ(priv.alias, std::nullopt);

  auto install = std::get<command::Service>(*ok({"service", "install"}).command);
  // Without options, install uses the same default project file as `up` and is not a dry run.
  EXPECT_EQ(install.action, command::ServiceAction(command::ServiceInstall{"orvantis.toml", false}));
  auto status = std::get<command::Service>(*ok({"service", "status", "--config", "x.toml"}).command);
  EXPECT_EQ(status.action, command::ServiceAction(command::ServiceStatus{"x.toml"}));

  // `self-update` is another name for `update`: the results are equal, so later code cannot tell
  // which one was typed.
  EXPECT_EQ(ok({"self-update", "--check"}), ok({"update", "--check"}));
  EXPECT_TRUE(std::holds_alternative<command::Tray>(*ok({"tray"}).command));
}

// Every default a help shows ("--inspect-port INSPECT_PORT=4040", and its
// "mặc định 4040") is the value the command starts from: giving it changes nothing.
TEST_F(Args, ShownDefaultsAreTheStartingValues) {
  // The empty row stands for the program's own help, which lists the global options.
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"http", "3000"},
                                                          {"tcp", "22"},
                                                          {"udp", "53"},
                                                          {"up"},
                                                          {"status"},
                                                          {"service", "install"},
                                                          {"service", "uninstall"},
                                                          {"service", "status"}};
  for (const auto& command : commands) {
    std::vector<std::string> words = command;
    words.push_back("--help");
    std::istringstream help(parse(words).out);
    std::vector<std::string> lines;
    // All lines are read first because an entry's description may continue on the next line, which
    // the loop looks up by index.
    for (std::string line; std::getline(help, line);) lines.push_back(line);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // "  NAME TYPE[:{a,b}]=VALUE[ rest]": an entry that shows its default.
      std::istringstream entry(lines[i]);
      std::string name, type, rest;
      // Exactly two spaces of indentation mark an entry. Deeper lines continue a description, and
      // a line with fewer than two words cannot show a default.
      if (!lines[i].starts_with("  ") || lines[i].starts_with("   ") || !(entry >> name >> type)) continue;
      const auto equals = type.find('=');
      if (equals == std::string::npos) continue;
      ++shown;
      // For `--inspect-port INSPECT_PORT=4040` this is `4040`, and the words parsed below become
      // `http 3000 --inspect-port 4040`.
      const std::string value = type.substr(equals + 1);
      std::vector<std::string> given = command;
      // A positional has no dashes in the help, so its name is not typed and only its value is
      // added.
      if (name.starts_with("--")) given.push_back(name);
      given.push_back(value);
      // Comparing the whole Cli catches a help text that has drifted: if it showed 4041 while the
      // command starts from 4040, the two results would differ.
      EXPECT_EQ(ok(given), ok(command)) << lines[i];
      std::getline(entry, rest);
      // One continuation line is joined on, since the words about the default may have wrapped.
      if (i + 1 < lines.size() && lines[i + 1].starts_with("      ")) rest += lines[i + 1];
      if (const auto at = rest.find("mặc định "); at != std::string::npos) {
        // One character more than the value is taken, so the closing parenthesis must follow at
        // once. With 4040 shown, a description saying 40400 fails.
        EXPECT_EQ(rest.substr(at + std::string("mặc định ").size(), value.size() + 1), value + ")") << lines[i];
      }
    }
    // Without this count, a change in the help's layout that matched no line would let the test
    // pass with nothing checked. `words` always has a first element, because `--help` was added
    // even to the empty command.
    EXPECT_GT(shown, 0U) << words.front() << ": a default is shown";
  }
}

// The complete standard error text for a command whose usage ends in <PORT>. Callers compare for
// equality, so an extra line before or after it is a failure.
std::string usage_error(const std::string& what, const std::string& command) {
  return "error: " + what + "\n\nUsage: orvantis " + command +
         " [OPTIONS] <PORT>\n\nFor more information, try '--help'.\n";
}

// A plain port reads as before, errors included; other texts with a scheme or
// a folder become the target.
TEST_F(Args, LocalTargetOfHttpAndTcp) {
  // `localhost:3000` and `public` have neither a scheme nor a folder prefix, so they are read as
  // ports and get the port's range error, not the one for targets.
  for (const char* bad : {"abc", "70000", "-1", "", "0x10", "localhost:3000", "public"}) {
    for (const char* command : {"http", "tcp", "udp"}) {
      auto p = parse({command, bad});
      EXPECT_EQ(p.outcome.exit_code, 2) << command << " " << bad;
      EXPECT_EQ(p.err, usage_error("port: '" + std::string(bad) + "' is not in 0..=65535", command));
    }
  }
  // A plain port fills `port` and leaves `target` empty, even for 0, so the presence of a target
  // tells the two forms apart.
  auto zero = std::get<command::Http>(*ok({"http", "0"}).command);
  EXPECT_EQ(zero.port, 0);
  EXPECT_EQ(zero.target, std::nullopt);
  // A plus sign and leading zeros are accepted, and the number is read as decimal: `+080` is 80.
  EXPECT_EQ(std::get<command::Http>(*ok({"http", "+080"}).command).port, 80);

  const struct {
    std::vector<std::string> args;
    config::OriginAddress target;
  } cases[] = {
      {{"http", "https://localhost:8443"}, {config::OriginKind::Tls, "localhost", "8443", {}}},
      {{"http", "http://localhost:5173"}, {config::OriginKind::Tcp, "localhost", "5173", {}}},
      {{"http", "unix:/run/app.sock"}, {config::OriginKind::Unix, {}, {}, "/run/app.sock"}},
      {{"http", "./public"}, {config::OriginKind::Folder, {}, {}, "public"}},
      {{"http", "file:///srv/www"}, {config::OriginKind::Folder, {}, {}, "/srv/www"}},
      {{"tcp", "unix:/run/pg.sock"}, {config::OriginKind::Unix, {}, {}, "/run/pg.sock"}},
  };
  for (const auto& c : cases) {
    auto cli = ok(c.args);
    const auto& command = *cli.command;
    // Http and Tcp are different types in the variant, so the first word decides which one to
    // read. The reference points into `cli`, which must live until the comparison.
    const auto& target =
        c.args[0] == "http" ? std::get<command::Http>(command).target : std::get<command::Tcp>(command).target;
    EXPECT_EQ(target, c.target) << c.args[1];
  }
  // Once the text has a scheme it is judged as a target, so a port that is too large gives the
  // target's error with examples.
  auto bad = parse({"http", "https://localhost:99999"});
  EXPECT_EQ(bad.outcome.exit_code, 2);
  EXPECT_EQ(bad.err, usage_error("port: mục tiêu cục bộ không hợp lệ 'https://localhost:99999' (ví dụ: 3000, "
                                 "https://localhost:8443, unix:/run/app.sock, ./public)",
                                 "http"));
}

TEST_F(Args, OriginOptionsOfHttp) {
  // Sets the options together in one call to show that they do not disturb each other. Both
  // spellings of a repeated option, with a space and with an equals sign, add to the same list.
  auto http = std::get<command::Http>(*ok({"http",
                                           "https://localhost:8443",
                                           "--host-header",
                                           "rewrite",
                                           "--origin-ca",
                                           "ca.pem",
                                           "--origin-server-name",
                                           "api.internal",
                                           "--origin-insecure",
                                           "--request-header-add",
                                           "X-Env: dev",
                                           "--request-header-add=X-Team: a",
                                           "--request-header-remove",
                                           "Cookie",
                                           "--response-header-add",
                                           "Cache-Control: no-store",
                                           "--response-header-remove",
                                           "Server",
                                           "--response-header-remove",
                                           "X-Powered-By",
                                           "--forwarded-headers",
                                           "--proxy-protocol",
                                           "v2"})
                                           .command);
  config::OriginOptions expected;
  expected.host_header = "rewrite";
  expected.tls = {"ca.pem", "api.internal", true};
  // A header is split into name and value, without the space after the colon: `X-Env: dev` becomes
  // `X-Env` and `dev`. Repeated options keep the order in which they were typed.
  expected.request_header_add = {{"X-Env", "dev"}, {"X-Team", "a"}};
  expected.request_header_remove = {"Cookie"};
  expected.response_header_add = {{"Cache-Control", "no-store"}};
  expected.response_header_remove = {"Server", "X-Powered-By"};
  expected.forwarded_headers = true;
  expected.proxy_protocol = config::ProxyProtocol::V2;
  // The whole struct is compared, so an option that also changed an unrelated setting would fail
  // here.
  EXPECT_EQ(http.origin, expected);

  // A repeatable option takes one value each time: the port after it stays the port.
  auto before_port = std::get<command::Http>(*ok({"http", "--request-header-remove", "Cookie", "3000"}).command);
  EXPECT_EQ(before_port.port, 3000);
  EXPECT_EQ(before_port.origin.request_header_remove, std::vector<std::string>{"Cookie"});
  EXPECT_TRUE(std::get<command::Http>(*ok({"http", "./site", "--file-listing"}).command).origin.file_listing);
  EXPECT_EQ(std::get<command::Http>(*ok({"http", "3000", "--host-header", "app.local"}).command).origin.host_header,
            "app.local");
  EXPECT_EQ(std::get<command::Tcp>(*ok({"tcp", "22", "--proxy-protocol", "v1"}).command).origin.proxy_protocol,
            config::ProxyProtocol::V1);
  // Without the new options the command is what it was.
  EXPECT_EQ(std::get<command::Http>(*ok({"http", "3000"}).command).origin, config::OriginOptions{});
}

// Bad values and options that do not fit are usage errors with the parsers' texts.
TEST_F(Args, OriginOptionErrors) {
  // The three TLS options share one message, which names them all whichever was typed. It applies
  // to a plain port and to a Unix socket alike.
  const std::string tls_only = "tùy chọn --origin-ca/--origin-server-name/--origin-insecure chỉ dùng cho https://";
  const std::string host_with_target =
      "--host chỉ dùng khi mục tiêu là một cổng; hãy ghi host vào mục tiêu (VD: https://192.168.1.10:8443)";
  // Errors about one value begin with the option's name, while errors about options that do not
  // fit together or the target do not. The row with two `--response-header-add` options shows that
  // each value is checked and the bad one is quoted.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"http", "3000", "--request-header-add", "X-Env dev"},
       "--request-header-add: tiêu đề HTTP không hợp lệ 'X-Env dev' (yêu cầu dạng 'Tên: giá trị')"},
      {{"http", "3000", "--response-header-add", "A: 1", "--response-header-add", "B"},
       "--response-header-add: tiêu đề HTTP không hợp lệ 'B' (yêu cầu dạng 'Tên: giá trị')"},
      {{"http", "3000", "--request-header-remove", "a b"},
       "--request-header-remove: tên tiêu đề HTTP không hợp lệ 'a b'"},
      {{"http", "3000", "--response-header-remove", ""}, "--response-header-remove: tên tiêu đề HTTP không hợp lệ ''"},
      {{"http", "3000", "--proxy-protocol", "v3"},
       "--proxy-protocol: PROXY protocol phải là v1 hoặc v2 (nhận được 'v3')"},
      {{"tcp", "22", "--proxy-protocol", "3"}, "--proxy-protocol: PROXY protocol phải là v1 hoặc v2 (nhận được '3')"},
      {{"http", "3000", "--host-header", "a b"},
       "--host-header: giá trị Host không hợp lệ 'a b' (dùng rewrite hoặc tên máy, VD: app.local)"},
      {{"http", "https://a:1", "--origin-ca", ""}, "--origin-ca: đường dẫn tệp trống"},
      {{"http", "https://a:1", "--origin-server-name", "a b"},
       "--origin-server-name: tên máy chủ TLS không hợp lệ 'a b'"},
      {{"http", "3000", "--origin-insecure"}, tls_only},
      {{"http", "unix:/a.sock", "--origin-ca", "ca.pem"}, tls_only},
      {{"http", "3000", "--file-listing"}, "tùy chọn --file-listing chỉ dùng cho thư mục tĩnh"},
      {{"http", "./site", "--forwarded-headers"},
       "tùy chọn sửa tiêu đề yêu cầu/--proxy-protocol chỉ dùng cho dịch vụ cục bộ, không dùng với thư mục tĩnh"},
      {{"http", "https://localhost:8443", "--host", "10.0.0.1"}, host_with_target},
      {{"http", "./site", "--host", "127.0.0.1"}, host_with_target},
      {{"tcp", "unix:/a.sock", "--host", "x"}, host_with_target},
      {{"tcp", "./site"}, "tùy chọn thư mục tĩnh chỉ dùng cho tunnel HTTP"},
      {{"tcp", "https://localhost:8443"}, "tùy chọn https:// chỉ dùng cho tunnel HTTP"},
      {{"http", "3000", "--request-header-add"}, "--request-header-add: 1 required HEADER missing"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.outcome.cli.has_value()) << c.error;
    EXPECT_EQ(p.outcome.exit_code, 2) << c.error;
    // Only the command's name varies in the usage, so the first word of the row is enough to build
    // the full expected text.
    EXPECT_EQ(p.err, usage_error(c.error, c.args[0]));
  }
  // udp takes none of them, nor a target.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"udp", "53", "--proxy-protocol", "v1"}, {"udp", "unix:/a.sock"}, {"tcp", "22", "--forwarded-headers"}})
    EXPECT_EQ(parse(args).outcome.exit_code, 2) << args[1];
}

// The sign-in's options: read into the origin's, refused with the parsers'
// texts, and never a secret on the command line.
TEST_F(Args, SignInOptions) {
  // The port is typed last, so each option, the repeated one included, must take exactly one word
  // for it to be found.
  auto http =
      std::get<command::Http>(*ok({"http", "--oidc-issuer", "https://id.example.vn", "--oidc-client-id", "web",
                                   "--oidc-allow-email", "*@example.vn", "--oidc-allow-email", "Boss@Other.vn",
                                   "--oidc-client-secret-file", "s.txt", "--oidc-scopes", "openid email", "3000"})
                                   .command);
  EXPECT_EQ(http.port, 3000);
  const config::OidcOptions& oidc = http.origin.oidc;
  EXPECT_EQ(oidc.issuer, "https://id.example.vn");
  EXPECT_EQ(oidc.client_id, "web");
  EXPECT_EQ(oidc.allow_email, (std::vector<std::string>{"*@example.vn", "boss@other.vn"}));
  EXPECT_EQ(oidc.client_secret_file, std::filesystem::path("s.txt"));
  EXPECT_EQ(oidc.scope_text(), "openid email");
  // The first two rows are incomplete pairs: a client id needs an issuer, and an issuer needs a
  // client id. Other rows give a value that is refused by itself, such as scopes without `openid`.
  // The last two are complete sign-ins that clash with a static folder or with `--basic-auth`.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"http", "3000", "--oidc-client-id", "web"}, "các tùy chọn --oidc-* cần --oidc-issuer"},
      {{"http", "3000", "--oidc-issuer", "https://id.example.vn"}, "--oidc-issuer cần --oidc-client-id"},
      {{"http", "3000", "--oidc-issuer", "http://id.example.vn", "--oidc-client-id", "w"},
       "--oidc-issuer: địa chỉ nhà cung cấp OIDC không hợp lệ 'http://id.example.vn': cần https:// (http:// chỉ cho "
       "máy này)"},
      {{"http", "3000", "--oidc-allow-email", "example.vn"},
       "--oidc-allow-email: mẫu email không hợp lệ 'example.vn' (dạng ten@example.vn hoặc *@example.vn)"},
      {{"http", "3000", "--oidc-scopes", "email"}, "--oidc-scopes: --oidc-scopes phải có openid"},
      {{"http", "./site", "--oidc-issuer", "https://id.example.vn", "--oidc-client-id", "w"},
       "tùy chọn --oidc-* chỉ dùng cho dịch vụ cục bộ, không dùng với thư mục tĩnh"},
      {{"http", "3000", "--oidc-issuer", "https://id.example.vn", "--oidc-client-id", "w", "--basic-auth", "a:pw"},
       "--basic-auth và --oidc-* không dùng cùng nhau trên một tunnel: hãy chọn một cách đăng nhập"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome.exit_code, 2) << c.error;
    EXPECT_EQ(p.err, usage_error(c.error, c.args[0]));
  }
  EXPECT_EQ(parse({"http", "3000", "--oidc-client-secret", "x"}).outcome.exit_code, 2) << "no secret option";
  // Sign-in belongs to HTTP tunnels, so `tcp` does not take the options at all.
  EXPECT_EQ(parse({"tcp", "22", "--oidc-issuer", "https://id.example.vn"}).outcome.exit_code, 2);
  // The help has to name the secret's file option and its environment variable, since there is no
  // option that takes the secret itself.
  const std::string help = parse({"http", "--help"}).out;
  for (const char* option : {"--oidc-issuer URL", "--oidc-client-id ID", "--oidc-client-secret-file FILE",
                             "--oidc-allow-email PATTERN", "--oidc-scopes SCOPES", "ORVANTIS_OIDC_CLIENT_SECRET"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST_F(Args, HelpListsTheOriginOptions) {
  // Only the presence of each entry is checked, so order and descriptions may change without
  // touching this test.
  const std::string http = parse({"http", "--help"}).out;
  for (const char* option : {"--host-header HOST_HEADER", "--origin-ca CA_FILE", "--origin-server-name SERVER_NAME",
                             "--origin-insecure", "--request-header-add HEADER", "--request-header-remove NAME",
                             "--response-header-add HEADER", "--response-header-remove NAME", "--forwarded-headers",
                             "--proxy-protocol PROXY_PROTOCOL:{v1,v2}", "--file-listing", "unix:/run/app.sock"})
    EXPECT_NE(http.find(option), std::string::npos) << option;
  EXPECT_NE(parse({"tcp", "--help"}).out.find("--proxy-protocol PROXY_PROTOCOL:{v1,v2}"), std::string::npos);
  // `udp` refuses this option, so its help must not offer it.
  EXPECT_EQ(parse({"udp", "--help"}).out.find("--proxy-protocol"), std::string::npos);
}

}  // namespace
}  // namespace orvantis::cli

namespace orvantis::cli {
namespace {

// Stands outside the Args fixture, so variables already set in the process are not cleared first.
// The values checked are the access rules of each command, not the global options.
TEST(AccessOptions, ParsedOnHttpAndTcpAndUsageErrorsAtStart) {
  auto http = parse({"http", "3000", "--basic-auth", "a:b", "--basic-auth", "c:d:e", "--allow-cidr", "10.0.0.0/8",
                     "--deny-cidr", "::1", "--max-conns-per-ip", "3", "--rate-limit", "5/m"});
  // ASSERT ends the test on failure, which is needed because the next line reads through
  // `outcome.cli`.
  ASSERT_TRUE(http.outcome.cli) << http.err;
  const auto& rules = std::get<command::Http>(*http.outcome.cli->command).origin.access;
  EXPECT_EQ(rules.basic_auth.size(), 2U);
  // The split is at the first colon, so a password may contain colons: `c:d:e` has the secret
  // `d:e`.
  EXPECT_EQ(rules.basic_auth[1].secret, "d:e");
  EXPECT_EQ(config::cidr_text(rules.allow_cidr.at(0)), "10.0.0.0/8");
  // An address without a prefix length stands for that one host, which is /128 for IPv6.
  EXPECT_EQ(config::cidr_text(rules.deny_cidr.at(0)), "::1/128");
  EXPECT_EQ(rules.max_conns_per_ip, 3U);
  // A rate is kept as a count and a number of seconds: `5/m` becomes 5 in 60.
  EXPECT_EQ(rules.rate_limit, (config::RateLimit{5, 60}));
  auto tcp = parse({"tcp", "22", "--allow-cidr", "192.0.2.0/24", "--max-conns-per-ip", "1"});
  ASSERT_TRUE(tcp.outcome.cli) << tcp.err;
  EXPECT_EQ(std::get<command::Tcp>(*tcp.outcome.cli->command).origin.access.allow_cidr.size(), 1U);
  auto udp = parse({"udp", "53", "--allow-cidr", "127.0.0.0/8", "--deny-cidr", "::ffff:127.0.0.2"});
  ASSERT_TRUE(udp.outcome.cli) << udp.err;
  const auto& udp_rules = std::get<command::Udp>(*udp.outcome.cli->command).origin.access;
  EXPECT_EQ(config::cidr_text(udp_rules.deny_cidr.at(0)), "127.0.0.2/32");
  EXPECT_EQ(udp_rules.allow_cidr.size(), 1U);

  // Values are checked against their own range: at most 32 prefix bits for IPv4 and 128 for IPv6,
  // a limit of at least 1, and a rate with its unit. The other rows give a valid value to a
  // command that does not take the option.
  const std::vector<std::vector<std::string>> refused = {
      {"http", "3000", "--allow-cidr", "10.0.0.1/8"},  // host bits
      {"http", "3000", "--deny-cidr", "10.0.0.0/33"},
      {"http", "3000", "--allow-cidr", "::/129"},
      {"http", "3000", "--basic-auth", "nocolon"},
      {"http", "3000", "--rate-limit", "5"},
      {"http", "3000", "--max-conns-per-ip", "0"},
      {"tcp", "22", "--basic-auth", "a:b"},  // passwords and rates are HTTP's
      {"tcp", "22", "--rate-limit", "1/s"},
      {"udp", "53", "--max-conns-per-ip", "2"},  // a datagram has no connection
      {"udp", "53", "--basic-auth", "a:b"},
      {"udp", "53", "--rate-limit", "1/s"},
      {"udp", "53", "--allow-cidr", "10.0.0.1/8"},
  };
  for (const auto& args : refused) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome.exit_code, 2) << args[2];
    EXPECT_FALSE(p.outcome.cli) << args[2];
    EXPECT_EQ(p.err.find("b:"), std::string::npos) << p.err;  // no password repeated
  }
  // Without access options the rules equal a default AccessRules, so nothing is restricted by
  // accident.
  EXPECT_EQ(std::get<command::Http>(*parse({"http", "3000"}).outcome.cli->command).origin.access,
            config::AccessRules{});
}

}  // namespace
}  // namespace orvantis::cli
