// Quillmarsh's entry point.
#include "lib.hpp"

int main(int argc, char** argv) { return qm::process_main(argc, argv); }
