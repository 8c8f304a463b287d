// Another program for the hooks' tests: takes the whole keyboard behind a
// window of the given look and keeps it until it is ended.
//
//   qm_keyboard_taker full_screen|invisible|popup
#include <unistd.h>

#include <string_view>

#include "support/keyboard_taker.hpp"

int main(int argc, char** argv) {
  using qm::test::TakerLook;
  const std::string_view look = argc > 1 ? argv[1] : "full_screen";
  qm::test::KeyboardTaker taker(look == "invisible" ? TakerLook::invisible
                                : look == "popup"   ? TakerLook::popup
                                                    : TakerLook::full_screen);
  if (!taker.holds()) return 1;
  for (;;) pause();
}
