#pragma once
// The private PulseAudio server that tests/env/with-pulseaudio runs: killed
// and started again, and its devices taken away.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::test {

// Runs "stop-server" (kills it, as a crash would) or "start-server" (the
// same socket, its first devices); true when it worked.
inline bool sound_server(std::string_view command) {
  return std::system((std::string(std::getenv("QM_PULSE_DIR")) + "/" + std::string(command)).c_str()) == 0;
}

// Unloads the server's modules whose names match `pattern` (an awk regular
// expression); true when it worked.
inline bool unload_sound_modules(std::string_view pattern) {
  return std::system(("pactl list short modules | awk '/" + std::string(pattern) +
                      "/ {print $1}' | xargs -r -n1 pactl unload-module")
                         .c_str()) == 0;
}

// How many capture streams the server lists: what desktops show as "microphone
// in use". -1 when the server cannot be asked.
inline int capture_streams() {
  FILE* listing = ::popen("pactl list short source-outputs 2>/dev/null", "r");
  if (!listing) return -1;
  int lines = 0;
  for (int c = 0; (c = std::fgetc(listing)) != EOF;) lines += c == '\n';
  return ::pclose(listing) == 0 ? lines : -1;
}

// Every sink and source the server starts with (and the test's own pipe sources).
inline constexpr std::string_view kEveryDevice = "module-(null-sink|pipe-source)";

}  // namespace qm::test
