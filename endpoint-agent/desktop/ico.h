// Reading the directory of an ICO file.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace gux {

struct IcoImage {
  int width = 0;  // pixels; 256 for an entry that says 0
  int height = 0;
  int bitsPerPixel = 0;
  std::string_view bytes;  // the image data (PNG or DIB) inside the file
};

// The images of an ICO file in directory order; nothing when the header or an
// entry is malformed or points outside the file.
std::optional<std::vector<IcoImage>> readIcoDirectory(std::string_view ico);

// The smallest image at least `size` pixels wide, else the largest.
std::optional<IcoImage> pickIcoImage(std::string_view ico, int size);

}  // namespace gux
