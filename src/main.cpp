// Quillmarsh's entry point. The desktop shell is not built yet.
#include <cstdio>

int main() {
  std::fputs("Quillmarsh cannot start yet: the desktop shell is not built.\n", stderr);
  return 1;
}
