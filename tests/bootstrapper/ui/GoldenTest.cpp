// The four stored screens drawn with sample content, compared byte for byte with the images in
// tests/data/ui (made by tools/screenrender; remake them with `screenrender tests/data/ui`).
#include <gtest/gtest.h>

#include "ScreenPreview.h"

namespace {

TEST(GoldenTest, StoredScreensDrawAsTheirGoldenImages) {
    for (const char* locale : {"enUS", "zhCN"}) {
        preview::PrepareLocale(locale);
        for (const std::string& screen : preview::ScreenNames()) {
            const std::string name = screen + "-" + locale + ".png";
            const ui::Bitmap surface = preview::RenderScreen(screen);
            int width = 0;
            int height = 0;
            std::vector<uint8_t> golden;
            ASSERT_TRUE(
                preview::ReadPngRgba(std::string(VELTRANE_UI_GOLDEN_DIR) + "/" + name, width, height, golden))
                << name;
            ASSERT_EQ(width, surface.Width()) << name;
            ASSERT_EQ(height, surface.Height()) << name;
            const std::vector<uint8_t> drawn = preview::ToRgba(surface);
            size_t differing = 0;
            for (size_t i = 0; i < drawn.size(); ++i) differing += drawn[i] != golden[i] ? 1 : 0;
            EXPECT_EQ(differing, 0u) << name << " differs from its golden image";
        }
    }
}

}  // namespace
