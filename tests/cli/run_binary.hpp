#pragma once
// Runs the real `orvantis` binary with a clean environment plus given variables.

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace orvantis::testing {

struct RunResult {
  int status = -1;
  std::string out, err;
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `input`, when given, is the program's standard input (else /dev/null).
inline RunResult run_orvantis_with_input(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                         const std::optional<std::string>& input) {
  TempDir io;
  const std::string in = input ? io.write("in", *input).string() : std::string("/dev/null");
  const char* bin = std::getenv("ORVANTIS_BIN");
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + shell_quote(io.path().string()) + " ORVANTIS_NO_AUTO_UPDATE=1";
  for (const auto& e : env) cmd += " " + shell_quote(e);
  cmd += " " + shell_quote(bin ? bin : "orvantis");
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd +=
      " <" + shell_quote(in) + " >" + shell_quote((io / "out").string()) + " 2>" + shell_quote((io / "err").string());
  RunResult r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = TempDir::read(io / "out");
  r.err = TempDir::read(io / "err");
  return r;
}

inline RunResult run_orvantis(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return run_orvantis_with_input(args, env, std::nullopt);
}

}  // namespace orvantis::testing
