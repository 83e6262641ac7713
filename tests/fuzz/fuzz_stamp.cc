// The stamp trailer at the end of a downloaded copy: any bytes, and stamps
// built around any JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/trailer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto cfg = gux::parseStamp(bytes); cfg && cfg->Portal.empty()) __builtin_trap();

  // The input as the JSON text of a stamp, behind some executable bytes.
  std::string file = "MZ\x90";
  file.append(bytes);
  uint32_t n = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  file.append(gux::kStampMagic);
  auto cfg = gux::parseStamp(file);
  gux::StampConfig direct;
  bool decodes = size > 0 && !gux::wire::decode(bytes, direct) && !direct.Portal.empty();
  if (decodes != cfg.has_value()) __builtin_trap();
  if (cfg && (cfg->Portal != direct.Portal || cfg->Bypass != direct.Bypass)) __builtin_trap();
  return 0;
}
