#pragma once
// Opens the process log in a fresh folder so a test can read what was logged.
#include <chrono>
#include <string>
#include <thread>

#include "log.hpp"
#include "support/temp_dir.hpp"

namespace qm::test {

class LogCapture {
 public:
  LogCapture() { init_log(dir_.path()); }

  std::string text() const {
    std::ifstream in(dir_ / "quillmarsh.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (bounded) for the "log" thread to write a line holding `needle`.
  bool contains(const std::string& needle) const {
    for (int i = 0; i < 200; ++i) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  TempDir dir_;
};

}  // namespace qm::test
