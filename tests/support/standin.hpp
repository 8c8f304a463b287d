/*
 * Runs tests/standin/server.mjs under node for the life of one StandIn and gives tests its port,
 * its CA file and its request log. The constructor turns StandInOptions into node flags, starts
 * node with its standard output on a pipe and blocks for up to 20 seconds on the first line, a
 * JSON object naming the port. The server appends one JSON object per line to requests.jsonl in
 * this object's own TempDir, which log() and wait_for_log() reread from the start on each call.
 */
#pragma once
// Starts the local stand-in cloud (tests/standin/server.mjs) for one test and
// stops it again; reads its request log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qm::test {

// Each empty string leaves its flag off the command line; tls adds --tls with a folder inside the
// StandIn's TempDir.
struct StandInOptions {
  bool tls = false;
  std::string tls_names;  // comma-separated; empty for the server's default
  std::string stream_scenario;
  std::string format_scenario;
  std::string clips_scenario;
  std::string clips_folder;
};

class StandIn {
 public:
  explicit StandIn(StandInOptions options = {}) {
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/standin/server.mjs";
    std::vector<std::string> args{"node", script, "--log", (dir_ / "requests.jsonl").string(), "--parent-pid",
                                  std::to_string(::getpid())};
    if (options.tls) args.insert(args.end(), {"--tls", (dir_ / "tls").string()});
    if (!options.tls_names.empty()) args.insert(args.end(), {"--tls-names", options.tls_names});
    if (!options.stream_scenario.empty()) args.insert(args.end(), {"--stream-scenario", options.stream_scenario});
    if (!options.format_scenario.empty()) args.insert(args.end(), {"--format-scenario", options.format_scenario});
    if (!options.clips_scenario.empty()) args.insert(args.end(), {"--clips-scenario", options.clips_scenario});
    if (!options.clips_folder.empty()) args.insert(args.end(), {"--clips-folder", options.clips_folder});

    int out[2];
    // O_CLOEXEC keeps the original pipe ends out of node, which gets only the write end duplicated
    // onto its standard output; once the parent closes out[1], read() sees end of file if node
    // exits without printing.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start node");
    }
    // For example, the line {"port": 41234} sets port() to 41234. A timeout or an early exit
    // leaves a partial or empty line, which fails to parse or lacks port, and the constructor
    // throws with that line.
    const std::string line = read_line(out[0], std::chrono::seconds(20));
    ::close(out[0]);
    auto ready = json::parse(line);
    if (!ready || !ready->find("port")) throw std::runtime_error("the stand-in did not start: " + line);
    port_ = static_cast<int>(*json::read_u64(*ready->find("port")));
    if (const auto* ca = ready->find("ca"); ca && ca->is_string()) ca_file_ = *ca->as_string();
  }

  // SIGCONT comes first so a server a test paused through pid() runs again to act on SIGTERM, and
  // waitpid blocks until it exits. Only after this body is dir_, with its log and TLS folder,
  // removed.
  ~StandIn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& ca_file() const { return ca_file_; }
  // "ws://127.0.0.1:<port>/v1/stream?scenario=<scenario>" and the like.
  std::string url(std::string_view scheme, std::string_view host, std::string_view path_and_query) const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path_and_query);
  }
  std::string stream_url(std::string_view scenario) const {
    return url("ws", "127.0.0.1", "/v1/stream?scenario=" + std::string(scenario));
  }

  // The request log so far, one object per request or frame.
  std::vector<json::Value> log() const {
    std::vector<json::Value> entries;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Lines that do not parse, such as a last line still being written, are skipped.
      if (auto entry = json::parse(line)) entries.push_back(std::move(*entry));
    }
    return entries;
  }

  // The log entries for which `keep` holds, once at least `count` exist.
  std::vector<json::Value> wait_for_log(std::size_t count, const std::function<bool(const json::Value&)>& keep,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<json::Value> kept;
      for (auto& entry : log())
        if (keep(entry)) kept.push_back(std::move(entry));
      // After the limit it returns whatever matched, possibly fewer than count, so callers check
      // the size.
      if (kept.size() >= count || std::chrono::steady_clock::now() > until) return kept;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // Reads one byte at a time so nothing past the newline is taken from the pipe. Each poll waits
  // at most 100 ms so the deadline is rechecked, and end of file or a read error returns what was
  // read so far.
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd poll_fd{fd, POLLIN, 0};
      if (::poll(&poll_fd, 1, 100) <= 0) continue;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ca_file_;
};

// The string value of `key` in a log entry ("" when absent).
inline std::string log_field(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value && value->is_string() ? *value->as_string() : std::string();
}

}  // namespace qm::test
