#include "records/trailer.h"

#include <cstdint>

#include "base/fileio.h"
#include "base/host.h"

namespace gux {

std::vector<wire::Field> fields(StampConfig& r) {
  return {wire::field("portal", r.Portal), wire::field("bypass", r.Bypass)};
}

namespace {

constexpr size_t kLengthSize = 4;
constexpr size_t kTrailerSize = kLengthSize + kStampMagic.size();

uint32_t readLittleEndian32(std::string_view bytes) {
  uint32_t n = 0;
  for (size_t i = kLengthSize; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

}  // namespace

std::optional<StampConfig> parseStamp(std::string_view data) {
  if (data.size() < kTrailerSize) return std::nullopt;
  if (data.substr(data.size() - kStampMagic.size()) != kStampMagic) return std::nullopt;
  const size_t body = data.size() - kTrailerSize;
  const uint32_t n = readLittleEndian32(data.substr(body, kLengthSize));
  if (n == 0 || n > body) return std::nullopt;
  StampConfig cfg;
  if (wire::decode(data.substr(body - n, n), cfg)) return std::nullopt;
  if (cfg.Portal.empty()) return std::nullopt;
  return cfg;
}

std::optional<StampConfig> readStampedConfig() {
  auto path = executablePath();
  if (!path.ok()) return std::nullopt;
  auto data = readFile(path.value);
  if (!data.ok()) return std::nullopt;
  return parseStamp(data.value);
}

}  // namespace gux
