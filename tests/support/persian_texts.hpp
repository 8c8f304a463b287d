#pragma once
// Persian texts that typing is tried and timed with.
#include <string>

namespace qm::test {

// An everyday note of 200 characters with 38 different ones: a zero-width
// non-joiner, Persian digits, a Latin word and a line break. More than the
// spare keycodes of a keyboard map hold on one level.
inline const std::string kPersianNote =
    "\u0633\u0644\u0627\u0645 \u0628\u0647 \u0647\u0645\u0647\u060c \u0627\u0645\u0631\u0648\u0632 \u0633\u0627\u0639\u062a \u06f1\u06f0 "
    "\u0635\u0628\u062d \u062c\u0644\u0633\u0647\u200c\u0627\u06cc \u062f\u0631\u0628\u0627\u0631\u0647\u200c\u06cc \u0637\u0631\u062d "
    "\u062c\u062f\u06cc\u062f \u062f\u0627\u0634\u062a\u06cc\u0645. \u0642\u0631\u0627\u0631 \u0634\u062f \u06af\u0632\u0627\u0631\u0634 "
    "\u0646\u0647\u0627\u06cc\u06cc \u0631\u0627 \u062a\u0627 \u06f2\u06f5 \u0645\u0647\u0631 \u0622\u0645\u0627\u062f\u0647 "
    "\u06a9\u0646\u06cc\u0645 \u0648 \u0646\u0633\u062e\u0647\u200c\u06cc \u0627\u0648\u0644 \u0631\u0627 \u0628\u0627 web "
    "\u0628\u0631\u0627\u06cc \u062a\u06cc\u0645 \u0628\u0641\u0631\u0633\u062a\u06cc\u0645.\n\u0644\u0637\u0641\u0627 "
    "\u0627\u06af\u0631 \u067e\u06cc\u0634\u0646\u0647\u0627\u062f\u06cc \u062f\u0627\u0631\u06cc\u062f \u062a\u0627 "
    "\u0641\u0631\u062f\u0627 \u062e\u0628\u0631 \u0628\u062f\u0647\u06cc\u062f. \u0645\u0645\u0646\u0648\u0646\u0645.";

// 200 characters with 49 different ones (the Persian alphabet and digits,
// punctuation, a zero-width non-joiner), all in every 50: more than the
// spare keycodes hold on both levels, so keycodes pressed moments ago are
// bound anew while typing, the worst case.
inline const std::string kPersianWide200 = [] {
  const std::string words =
      "\u0627\u0628\u067E\u062A\u062B\u062C\u0686\u062D\u062E\u062F\u0630\u0631\u0632\u0698\u0633\u0634\u0635\u0636 "
      "\u0637\u0638\u0639\u063A\u0641\u0642\u06A9\u06AF\u0644\u0645\u0646\u0648\u0647\u06CC\u200C\u0622 "
      "\u06F0\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9\u060C\u061B\u061F.";
  std::string text;
  for (int i = 0; i < 4; ++i) text += words;  // 50 characters each
  return text;
}();

}  // namespace qm::test
