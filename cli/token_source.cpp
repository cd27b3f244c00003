#include "cli/token_source.hpp"

#include <cstdio>

#include "config/token_file.hpp"
#include "platform/console.hpp"

namespace orvantis::cli {

Status read_token_sources(Cli& cli) {
  if (cli.token_file) {
    auto token = config::read_token_file(*cli.token_file);
    if (!token) return std::move(token).error();
    console::err(config::token_file_warning(*cli.token_file));
    if (!cli.token) cli.token = std::move(*token);  // --token itself, when given, wins
  }
  auto* login = cli.command ? std::get_if<command::Login>(&*cli.command) : nullptr;
  if (login != nullptr && login->token == "-") {
    auto token = config::read_token_stream(stdin, "đầu vào chuẩn");
    if (!token) return std::move(token).error();
    login->token = std::move(*token);
  }
  return Status{};
}

}  // namespace orvantis::cli
