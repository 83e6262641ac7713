#include "jobs/msi_products.h"

#include <algorithm>

#include "base/text.h"

namespace gux {
namespace {

// One UTF-16 unit in upper case, for the scripts whose cases pair simply:
// Latin (ASCII, Latin-1, Latin Extended-A), Greek and Cyrillic.
char16_t upperCase(char16_t c) {
  auto within = [c](char16_t lo, char16_t hi) { return c >= lo && c <= hi; };
  if (within(u'a', u'z') || (within(0x00E0, 0x00FE) && c != 0x00F7)) return c - 0x20;
  if (c == 0x00FF) return 0x0178;
  // Latin Extended-A pairs: upper on the even unit, but odd in two stretches.
  if (within(0x0100, 0x0137) && c != 0x0130 && c != 0x0131) return c & ~1;
  if (within(0x0139, 0x0148) || within(0x0179, 0x017E)) return c & 1 ? c : c - 1;
  if (within(0x014A, 0x0177)) return c & ~1;
  if (c == 0x03C2) return 0x03A3;  // the final sigma
  if (within(0x03B1, 0x03C9)) return c - 0x20;
  if (within(0x0430, 0x044F)) return c - 0x20;
  if (within(0x0450, 0x045F)) return c - 0x50;
  return c;
}

}  // namespace

bool msiNameMatches(std::string_view name, std::string_view start) {
  std::u16string n = utf8ToUtf16(name), s = utf8ToUtf16(start);
  if (s.size() > n.size()) return false;
  return std::equal(s.begin(), s.end(), n.begin(),
                    [](char16_t a, char16_t b) { return upperCase(a) == upperCase(b); });
}

std::vector<std::string> matchingProductCodes(const std::vector<MsiProduct>& products,
                                              std::string_view start) {
  std::vector<std::string> codes;
  for (const MsiProduct& p : products) {
    if (!msiNameMatches(p.name, start)) continue;
    if (std::find(codes.begin(), codes.end(), p.code) == codes.end()) codes.push_back(p.code);
  }
  return codes;
}

}  // namespace gux
