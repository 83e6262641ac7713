// The rule for payload strings that reach a program, its environment or a path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gux {

// One string of a job's payload, named by its JSON key.
struct PayloadText {
  std::string_view field;
  std::string_view value;
  // Split at white space into arguments: a tab there only separates words.
  bool words = false;
};

// True for the characters no payload string may hold: NUL and the other C0
// controls, and DEL. A NUL would end the string early in a command line or
// split an environment block into variables of the sender's choosing.
inline bool isPayloadControl(char c, bool words) {
  unsigned char u = static_cast<unsigned char>(c);
  if (words && c == '\t') return false;
  return u < 0x20 || u == 0x7f;
}

// The first text that holds a control character, as "<field> holds a control
// character"; absent when all are clean.
inline Error checkPayloadTexts(std::initializer_list<PayloadText> texts) {
  for (const PayloadText& t : texts) {
    for (char c : t.value) {
      if (isPayloadControl(c, t.words)) {
        return Error::make(std::string(t.field) + " holds a control character");
      }
    }
  }
  return {};
}

}  // namespace gux
