// The real program, started as a new user would (in the tray, punctuation
// on, its model downloaded and loaded), talks to no host but its configured
// services and writes nothing outside its own folders. It runs on a private
// desktop in a network namespace with only loopback (offline-desktop), so
// nothing can leave the machine whatever it tries; strace records every
// address it tries, and its home and temporary folders are compared before
// and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <set>

#include "support/standin.hpp"

// Xlib's macros must come after everything else.
#include "shell_gui/desktop_support.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The network interfaces this process can use.
std::vector<std::string> network_interfaces() {
  std::ifstream dev("/proc/self/net/dev");
  std::vector<std::string> names;
  for (std::string line; std::getline(dev, line);) {
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      const auto start = line.find_first_not_of(' ');
      names.push_back(line.substr(start, colon - start));
    }
  }
  return names;
}

// Every file and folder under `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::none))
    entries.insert(fs::relative(entry.path(), root).string());
  return entries;
}

// The addresses an strace log of connect/sendto/sendmsg calls tries: each IP
// address and port, and each query to the system's local name resolvers
// (as their socket's path).
struct Destination {
  std::string address;
  int port = 0;
  std::string line;
};
std::vector<Destination> destinations(const std::string& trace) {
  static const std::regex ipv4(R"re(sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\))re");
  static const std::regex ipv6(
      R"re(sa_family=AF_INET6, sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([^"]+)")re");
  static const std::regex resolver(R"re(sun_path="((/var)?/run/(nscd|systemd/resolve)[^"]*)")re");
  std::vector<Destination> found;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, ipv4) || std::regex_search(line, match, ipv6))
      found.push_back({match[2], std::stoi(match[1]), line});
    else if (std::regex_search(line, match, resolver))
      found.push_back({match[1], 0, line});
  }
  return found;
}

// Ends the program that `strace` follows; strace ends once everything it
// follows has.
void end_traced_program(Program& strace) {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", strace.pid()));
  if (pid_t program = 0; children >> program) ::kill(program, SIGTERM);
  strace.wait_exit(20s);
}

TEST(ProgramPrivacy, TalksOnlyToItsServicesAndWritesOnlyItsOwnFolders) {
  ASSERT_THAT(network_interfaces(), ::testing::ElementsAre("lo"))
      << "run under tests/privacy/offline-desktop: nothing may reach another machine";
  StandIn standin;
  TempDir root;
  const fs::path home = root / "home", temporary = root / "tmp", runtime = root / "runtime";
  // A new user's home: the usual folders, nothing of ours yet.
  for (const char* folder : {".local/share", ".local/state", ".cache", ".config"})
    fs::create_directories(home / folder);
  fs::create_directories(temporary);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  // The desktop's environment with a home of its own (the desktop's folders
  // where XDG puts them by default) and every service at the stand-in.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("QUILLMARSH_") || name.starts_with("XDG_") || name == "HOME" || name == "TMPDIR" ||
        name == "ORT_DISABLE_TELEMETRY")
      continue;
    env.push_back(entry);
  }
  const std::string http = fmt::format("http://127.0.0.1:{}", standin.port());
  env.insert(env.end(), {"HOME=" + home.string(), "TMPDIR=" + temporary.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                         fmt::format("QUILLMARSH_CLOUD_URL=ws://127.0.0.1:{}/v1/stream", standin.port()),
                         "QUILLMARSH_MODELS_URL=" + http, "QUILLMARSH_SUPABASE_URL=" + http,
                         "QUILLMARSH_SUPABASE_KEY=standin-key"});

  const auto home_before = tree(home), temporary_before = tree(temporary);
  const fs::path trace = root / "trace";
  Program strace({"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-o", trace.string(), "-e",
                  "trace=connect,sendto,sendmsg", program_path().string(), "--autostart"},
                 env);
  ASSERT_GT(strace.pid(), 0) << "strace is missing";
  struct EndProgram {
    Program& strace;
    ~EndProgram() { end_traced_program(strace); }
  } end_program{strace};

  const fs::path log = home / ".local/state/com.quillmarsh.windows/logs/quillmarsh.log";
  ASSERT_TRUE(eventually_contains(log, "[text] punctuation model loaded", 60s)) << read_file(log);
  // ONNX Runtime's telemetry client, when it runs, looks up its collector
  // some 9 s after the runtime starts.
  std::this_thread::sleep_for(15s);
  end_traced_program(strace);
  ASSERT_FALSE(strace.running()) << "the program did not end";

  std::vector<std::string> outside;
  int to_services = 0;
  for (const Destination& to : destinations(read_file(trace))) {
    const bool loopback = to.address == "127.0.0.1" || to.address == "::1" || to.address == "::ffff:127.0.0.1";
    if (loopback && to.port == standin.port()) ++to_services;
    else outside.push_back(to.line);
  }
  EXPECT_GT(to_services, 0) << "the trace shows the model's download";
  EXPECT_THAT(outside, ::testing::IsEmpty());

  std::vector<std::string> written;
  for (const std::string& entry : tree(home)) {
    const bool ours = entry.starts_with(".local/share/com.quillmarsh.windows") ||
                      entry.starts_with(".local/state/com.quillmarsh.windows");
    // The graphics driver's shader cache is shared by every program.
    if (!home_before.contains(entry) && !ours && !entry.starts_with(".cache/mesa_shader_cache"))
      written.push_back("~/" + entry);
  }
  for (const std::string& entry : tree(temporary))
    if (!temporary_before.contains(entry)) written.push_back("$TMPDIR/" + entry);
  EXPECT_THAT(written, ::testing::IsEmpty());
}

}  // namespace
}  // namespace qm::test
