// Where the native notice puts things, for the DPI of the screen it is on.
#pragma once

namespace gux {

// Sizes are designed at 96 DPI, the 100 % screen.
inline constexpr int kDesignDpi = 96;

struct LayoutRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const LayoutRect&) const = default;
};

// The window's outer size and, in client coordinates, what it holds.
struct DialogLayout {
  int width = 0;
  int height = 0;
  LayoutRect band;
  LayoutRect heading;
  LayoutRect message;
  LayoutRect okButton;
  // The text's character cell height and average character width, in pixels.
  int fontHeight = 0;
  int fontWidth = 0;
  bool operator==(const DialogLayout&) const = default;
};

// `value` (at 96 DPI) at `dpi`, rounded to the nearest pixel as MulDiv does.
int scaleToDpi(int value, int dpi);

// The layout at `dpi`; a DPI that is not positive counts as 96.
DialogLayout dialogLayout(int dpi);

}  // namespace gux
