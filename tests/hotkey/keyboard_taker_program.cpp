// Another program for the hooks' tests: takes the whole keyboard behind a
// window of the given look and keeps it until it is ended; or, with "held",
// only tells whether another client holds it now (exit code 0) or not (1).
//
//   qm_keyboard_taker full_screen|invisible|popup|held
#include <unistd.h>

#include <string_view>

#include "support/keyboard_taker.hpp"

int main(int argc, char** argv) {
  using qm::test::TakerLook;
  const std::string_view look = argc > 1 ? argv[1] : "full_screen";
  if (look == "held") return qm::test::keyboard_taken() ? 0 : 1;
  qm::test::KeyboardTaker taker(look == "invisible" ? TakerLook::invisible
                                : look == "popup"   ? TakerLook::popup
                                                    : TakerLook::full_screen);
  if (!taker.holds()) return 1;
  for (;;) pause();
}
