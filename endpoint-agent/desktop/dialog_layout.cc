#include "desktop/dialog_layout.h"

#include <cstdint>

namespace gux {

namespace {

// The layout at 96 DPI. The font is the system font's cell (16 pixels high, 7
// wide on average), so at 96 DPI the window looks as it does with the device
// context's default font.
constexpr DialogLayout kDesign{
    440, 210, {0, 0, 440, 56}, {20, 0, 440, 56}, {20, 72, 420, 150}, {320, 132, 410, 162}, 16, 7};

LayoutRect scaleRect(const LayoutRect& r, int dpi) {
  return {scaleToDpi(r.left, dpi), scaleToDpi(r.top, dpi), scaleToDpi(r.right, dpi),
          scaleToDpi(r.bottom, dpi)};
}

}  // namespace

int scaleToDpi(int value, int dpi) {
  const int64_t scaled = int64_t{value} * dpi;
  // Half a pixel away from zero, as MulDiv rounds.
  const int64_t half = kDesignDpi / 2;
  return static_cast<int>(scaled >= 0 ? (scaled + half) / kDesignDpi
                                      : (scaled - half) / kDesignDpi);
}

DialogLayout dialogLayout(int dpi) {
  if (dpi <= 0) dpi = kDesignDpi;
  return {scaleToDpi(kDesign.width, dpi),      scaleToDpi(kDesign.height, dpi),
          scaleRect(kDesign.band, dpi),        scaleRect(kDesign.heading, dpi),
          scaleRect(kDesign.message, dpi),     scaleRect(kDesign.okButton, dpi),
          scaleToDpi(kDesign.fontHeight, dpi), scaleToDpi(kDesign.fontWidth, dpi)};
}

}  // namespace gux
