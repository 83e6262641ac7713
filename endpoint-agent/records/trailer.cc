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

uint32_t readLittleEndian32(std::string_view bytes) {
  uint32_t n = 0;
  for (size_t i = kLengthSize; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

std::string littleEndian32(uint32_t n) {
  std::string bytes(kLengthSize, '\0');
  for (size_t i = 0; i < kLengthSize; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return bytes;
}

}  // namespace

std::string stampJson(const StampConfig& cfg) {
  wire::OrderedJson j = wire::OrderedJson::object();
  j["portal"] = cfg.Portal;
  if (!cfg.Bypass.empty()) j["bypass"] = cfg.Bypass;
  return wire::encodeCompact(j);
}

std::string frameStamp(std::string_view json) {
  return std::string(json) + littleEndian32(static_cast<uint32_t>(json.size())) +
         std::string(kStampMagic);
}

size_t stampSize(std::string_view data) {
  if (data.size() < kStampFrameSize) return 0;
  if (data.substr(data.size() - kStampMagic.size()) != kStampMagic) return 0;
  const size_t body = data.size() - kStampFrameSize;
  const uint32_t n = readLittleEndian32(data.substr(body, kLengthSize));
  if (n == 0 || n > body) return 0;
  return n + kStampFrameSize;
}

std::optional<StampConfig> parseStamp(std::string_view data) {
  const size_t size = stampSize(data);
  if (size == 0) return std::nullopt;
  StampConfig cfg;
  if (wire::decode(data.substr(data.size() - size, size - kStampFrameSize), cfg)) {
    return std::nullopt;
  }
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
