// Quillmarsh's entry point.
#include "lib.hpp"
#include "punctuation/mod.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the environment is not safe to change later.
  qm::turn_off_onnx_runtime_telemetry();
  return qm::process_main(argc, argv);
}
