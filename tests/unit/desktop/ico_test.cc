// The icon container: its images, and directories that are not one.
#include "desktop/ico.h"

#include <gtest/gtest.h>

#include "desktop/tray_icon.h"

namespace gux {
namespace {

TEST(TrayIcon, FourPngImagesInOrder) {
  auto images = readIcoDirectory(trayIcon());
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->size(), 4u);
  const int sizes[] = {16, 24, 32, 48};
  size_t expectedOffset = 6 + 16 * 4;
  for (size_t i = 0; i < 4; ++i) {
    const IcoImage& im = (*images)[i];
    EXPECT_EQ(im.width, sizes[i]);
    EXPECT_EQ(im.height, sizes[i]);
    EXPECT_EQ(im.bitsPerPixel, 32);
    ASSERT_GT(im.bytes.size(), 33u);
    EXPECT_EQ(im.bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // IHDR: the PNG's own width and height, bit depth 8, colour type 6 (RGBA).
    EXPECT_EQ(static_cast<unsigned char>(im.bytes[19]), sizes[i]);
    EXPECT_EQ(static_cast<unsigned char>(im.bytes[23]), sizes[i]);
    EXPECT_EQ(im.bytes[24], 8);
    EXPECT_EQ(im.bytes[25], 6);
    EXPECT_EQ(static_cast<size_t>(im.bytes.data() - trayIcon().data()), expectedOffset);
    expectedOffset += im.bytes.size();
  }
  EXPECT_EQ(expectedOffset, trayIcon().size());
}

TEST(TrayIcon, PickAndMalformedDirectories) {
  EXPECT_EQ(pickIcoImage(trayIcon(), 16)->width, 16);
  EXPECT_EQ(pickIcoImage(trayIcon(), 20)->width, 24);
  EXPECT_EQ(pickIcoImage(trayIcon(), 32)->width, 32);
  EXPECT_EQ(pickIcoImage(trayIcon(), 64)->width, 48);
  const std::string ico(trayIcon());
  std::string pastEnd = ico;
  pastEnd[6 + 16 * 3 + 15] = '\x7f';  // last image's offset beyond the file
  std::string cursor = ico;
  cursor[2] = 2;
  for (const std::string& bad : {std::string(), ico.substr(0, 40), pastEnd, cursor}) {
    EXPECT_FALSE(readIcoDirectory(bad).has_value());
  }
}

}  // namespace
}  // namespace gux
