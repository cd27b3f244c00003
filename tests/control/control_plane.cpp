/*
 * Runs a Python server as a child process and talks to it through two files in one temporary
 * folder: a script of routes going in, a log of requests coming out. The constructor writes the
 * script first, starts the child with pipes on its stdin and stdout, and learns the port from the
 * first line it prints. The stdin pipe then stays open as a lifeline until the destructor closes
 * it.
 */
#include "control_plane.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "test_pki.hpp"
#include "tests/support/test_paths.hpp"

extern char** environ;

namespace orvantis::testing {
namespace {

// Reads "PORT <n>\n" from the server, waiting at most 20 s.
int read_port(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) throw std::runtime_error("control plane: no port");
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file, so the child is gone. It can be seen only because the constructor
    // closes its own copy of the write end before it calls this.
    if (n <= 0) throw std::runtime_error("control plane: exited early");
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("control plane: " + line);
  return std::stoi(line.substr(5));
}

}  // namespace

nlohmann::json reply(int status, nlohmann::json body, int delay_ms) {
  return {{"status", status}, {"json", std::move(body)}, {"delay_ms", delay_ms}};
}

nlohmann::json raw_reply(int status, std::string body, int delay_ms) {
  return {{"status", status}, {"body", std::move(body)}, {"delay_ms", delay_ms}, {"content_type", "text/html"}};
}

ControlPlane::ControlPlane(Routes routes, Scheme scheme, const TestPki* pki) {
  set_routes(routes);
  const auto script = dir_ / "script.json";
  std::vector<std::string> args = {"python3",  std::string(paths::source_dir()) + "/tools/control-plane/server.py",
                                   "--script", script.string(),
                                   "--log",    (dir_ / "requests.jsonl").string()};
  if (scheme == Scheme::Https) {
    const TestPki& server = pki ? *pki : shared_test_pki();
    args.insert(args.end(), {"--cert", server.server_cert.string(), "--key", server.server_key.string()});
  }
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must lose its copy of in[1]: holding the write end of its own stdin, it would never
  // see end of input when the destructor closes stdin_fd_.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  // argv borrows the strings' buffers, so args must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  const int port = read_port(out[0]);
  ::close(out[0]);
  url_ = std::string(scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

void ControlPlane::set_routes(const Routes& routes) {
  // Written aside, then renamed: the server never reads half a script.
  const auto next = dir_.write("script.json.next", nlohmann::json{{"routes", routes}}.dump());
  std::filesystem::rename(next, dir_ / "script.json");
}

ControlPlane::~ControlPlane() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server exits on end of input
  // Waiting reaps the child, and does so before dir_, whose files the server uses, is destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::vector<nlohmann::json> ControlPlane::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Compares the whole path and ignores the method: "/api/v1/auth/device" does not bring in
// "/api/v1/auth/device/poll".
std::vector<nlohmann::json> ControlPlane::requests_to(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace orvantis::testing
