/*
 * Parses an ICO file's 6-byte header and its 16-byte directory entries into IcoImage records whose
 * bytes point into the input, then picks one image for a wanted width. The whole input must stay
 * alive while the results are used. readIcoDirectory rejects the file as a whole if any entry's
 * data would lie outside it, and pickIcoImage builds on that result, choosing by width alone.
 */
#include "desktop/ico.h"

#include <cstdint>

namespace gux {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;

uint32_t readLE(std::string_view bytes, size_t at, size_t width) {
  uint32_t v = 0;
  // Little-endian read that starts at the highest byte and shifts left: bytes 0x10 0x02 give
  // 0x0210. The caller must keep at + width within the view.
  for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

std::optional<std::vector<IcoImage>> readIcoDirectory(std::string_view ico) {
  if (ico.size() < kHeaderSize || readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1) {
    return std::nullopt;
  }
  const size_t count = readLE(ico, 4, 2);
  // The count comes from two bytes, so it is at most 65535. Every entry must fit before any is
  // read.
  if (count == 0 || ico.size() < kHeaderSize + count * kEntrySize) return std::nullopt;
  std::vector<IcoImage> images;
  for (size_t e = 0; e < count; ++e) {
    const size_t at = kHeaderSize + e * kEntrySize;
    const uint32_t size = readLE(ico, at + 8, 4);
    const uint32_t offset = readLE(ico, at + 12, 4);
    // Compared as size > ico.size() - offset, which is safe once offset is known to be in range,
    // so offset + size cannot overflow.
    if (offset > ico.size() || size > ico.size() - offset) return std::nullopt;
    IcoImage image;
    image.width = readLE(ico, at, 1) == 0 ? 256 : static_cast<int>(readLE(ico, at, 1));
    image.height = readLE(ico, at + 1, 1) == 0 ? 256 : static_cast<int>(readLE(ico, at + 1, 1));
    image.bitsPerPixel = static_cast<int>(readLE(ico, at + 6, 2));
    image.bytes = ico.substr(offset, size);
    images.push_back(image);
  }
  return images;
}

std::optional<IcoImage> pickIcoImage(std::string_view ico, int size) {
  auto images = readIcoDirectory(ico);
  if (!images) return std::nullopt;
  std::optional<IcoImage> best;
  for (const IcoImage& image : *images) {
    const bool fits = image.width >= size;
    if (!best) {
      best = image;
    } else if (fits && (best->width < size || image.width < best->width)) {
      best = image;
    } else if (!fits && best->width < size && image.width > best->width) {
      best = image;
    }
  }
  return best;
}

}  // namespace gux
