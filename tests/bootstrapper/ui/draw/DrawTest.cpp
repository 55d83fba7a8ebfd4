// The drawing layer: blends, PNG decoding, fonts and text.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/ui/UiTestSupport.h"
#include "bootstrapper/ui/draw/Blend.h"
#include "bootstrapper/ui/draw/ImageCache.h"
#include "bootstrapper/ui/draw/Png.h"
#include "bootstrapper/ui/draw/Text.h"

namespace {

using ui_testing::Bgra;
using ui_testing::EncodePng;

// Checks the drawing layer by drawing into small bitmaps in memory and comparing their pixels with
// worked numbers, a plain integer formula or a second drawing. Images are encoded to PNG and
// decoded again, or filled directly; text needs the embedded font that TextTest registers before
// each of its tests. Fonts and the scratch bitmap for text outlive a single draw, so the order of
// draws matters in the scratch tests. A pixel read as one number has blue in its lowest byte and
// alpha in its highest, with the colours premultiplied by alpha.
std::unique_ptr<ui::Bitmap> Decode(const std::vector<unsigned char>& bytes) {
    ui::CReadFromBuffer source(bytes.data(), bytes.size());
    return ui::LoadPng(source);
}

TEST(DrawTest, BlendFollowsTheSourceOverFormula) {
    struct Case {
        uint32_t src;  // premultiplied b, g, r, a
        uint32_t dst;
        uint8_t sca;
        uint32_t expected;
    };
    const Case cases[] = {
        {Bgra(200, 100, 50, 255), Bgra(10, 20, 30, 255), 255, Bgra(200, 100, 50, 255)},
        // sc = 200*128/255 = 100; scaled alpha = 255*128/255 = 128; 10*(127)/255 = 4
        {Bgra(200, 100, 50, 255), Bgra(10, 20, 30, 255), 128, Bgra(104, 59, 39, 255)},
        // half-transparent source: a' = 128*200/255 = 100; dst keeps (255-100)/255
        {Bgra(64, 64, 64, 128), Bgra(255, 0, 100, 255), 200, Bgra(205, 50, 110, 255)},
        {Bgra(0, 0, 0, 0), Bgra(7, 8, 9, 10), 255, Bgra(7, 8, 9, 10)},
        {Bgra(10, 10, 10, 10), Bgra(0, 0, 0, 0), 0, Bgra(0, 0, 0, 0)},
    };
    // In the third case blue is 64 * 200 / 255 = 50 from the source plus 255 * 155 / 255 = 155
    // from the target, together 205. Each product is divided and cut to a whole number before the
    // sum.
    for (const Case& c : cases) {
        auto src = ui_testing::Solid(1, 1, static_cast<uint8_t>(c.src), static_cast<uint8_t>(c.src >> 8),
                                     static_cast<uint8_t>(c.src >> 16), static_cast<uint8_t>(c.src >> 24));
        auto dst = ui_testing::Solid(1, 1, static_cast<uint8_t>(c.dst), static_cast<uint8_t>(c.dst >> 8),
                                     static_cast<uint8_t>(c.dst >> 16), static_cast<uint8_t>(c.dst >> 24));
        ui::BlendImage(*dst, src.get(), 0, 0, 1, 1, 0, 0, 1, 1, c.sca);
        EXPECT_EQ(dst->PixelAt(0, 0), c.expected) << std::hex << c.src << " over " << c.dst;
    }
}

TEST(DrawTest, BlitsClipToTheTargetAndRefuseSourcesOutsideTheImage) {
    auto image = ui_testing::Solid(4, 4, 1, 2, 3);
    ui::Bitmap target(6, 6);
    // Columns 2 to 5 are asked of an image that ends at column 3. The whole draw is refused, not
    // cut down to the part that exists, so the target stays blank.
    ui::BlendImage(target, image.get(), 0, 0, 4, 4, 2, 2, 4, 4, 255);  // runs past the image
    EXPECT_EQ(target.PixelAt(0, 0), 0u);
    ui::DrawImage(target, image.get(), 4.9f, 4.9f, 4, 4);  // truncated to (4, 4), clipped at 6
    EXPECT_EQ(target.PixelAt(4, 4), Bgra(1, 2, 3, 255));
    // Only 2 by 2 pixels of the image fit between 4 and the edge at 6; this is the last of them.
    EXPECT_EQ(target.PixelAt(5, 5), Bgra(1, 2, 3, 255));
    EXPECT_EQ(target.PixelAt(3, 3), 0u);
    ui::DrawImage(target, nullptr, 0, 0, 4, 4);
    EXPECT_EQ(target.PixelAt(0, 0), 0u);
}

TEST(DrawTest, PngIsPremultipliedAndEveryColourTypeDecodes) {
    const unsigned char rgba[] = {255, 0, 0, 255, 255, 0, 0, 128};  // r g b a, two pixels
    auto image = Decode(EncodePng(2, 1, PNG_FORMAT_RGBA, rgba));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->BitsPerPixel(), 32);
    EXPECT_EQ(image->PixelAt(0, 0), Bgra(0, 0, 255, 255));
    // Red 255 at alpha 128 is stored as 255 * 128 / 255 = 128. Blending relies on colours being
    // multiplied like this at load time.
    EXPECT_EQ(image->PixelAt(1, 0), Bgra(0, 0, 128, 128));

    const unsigned char gray[] = {0, 128, 255};
    auto grey = Decode(EncodePng(3, 1, PNG_FORMAT_GRAY, gray));
    ASSERT_NE(grey, nullptr);
    // An image without alpha is kept at 24 bits, and PixelAt then reports its alpha as 255.
    EXPECT_EQ(grey->BitsPerPixel(), 24);
    EXPECT_EQ(grey->PixelAt(1, 0), Bgra(128, 128, 128, 255));

    const uint16_t deep[] = {65535, 0, 0, 65535};  // linear 16-bit RGBA
    auto sixteen = Decode(EncodePng(1, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, deep));
    ASSERT_NE(sixteen, nullptr);
    // Each 16-bit channel comes down to 8 bits, so 65535 becomes 255. Only alpha and red are
    // compared.
    EXPECT_EQ(sixteen->PixelAt(0, 0) >> 24, 255u);
    EXPECT_EQ((sixteen->PixelAt(0, 0) >> 16) & 0xFF, 255u);

    const unsigned char palette[] = {0, 255, 0, 255, 0, 0, 255, 0};  // green opaque, blue transparent
    const unsigned char indexes[] = {0, 1};
    auto mapped = Decode(EncodePng(2, 1, PNG_FORMAT_RGBA | PNG_FORMAT_FLAG_COLORMAP, indexes, palette, 2));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->PixelAt(0, 0), Bgra(0, 255, 0, 255));
    // The blue palette entry has alpha 0, so premultiplying clears its colour as well.
    EXPECT_EQ(mapped->PixelAt(1, 0), Bgra(0, 0, 0, 0));
}

// The loader fails in two ways: bytes that are no PNG give null, while a PNG that breaks off
// throws. GetImage turns both into null.
TEST(DrawTest, PngFailures) {
    const std::string notPng = "GIF89a not a png at all";
    ui::CReadFromBuffer plain(notPng.data(), notPng.size());
    EXPECT_EQ(ui::LoadPng(plain), nullptr);

    const unsigned char rgba[16 * 16 * 4] = {};
    std::vector<unsigned char> bytes = EncodePng(16, 16, PNG_FORMAT_RGBA, rgba);
    // Half of the file still holds the PNG signature, so it is accepted as a PNG and fails only
    // when the data runs out.
    bytes.resize(bytes.size() / 2);
    ui::CReadFromBuffer truncated(bytes.data(), bytes.size());
    try {
        ui::LoadPng(truncated);
        ADD_FAILURE() << "a truncated PNG decoded";
    } catch (const ui::CPngLoadError& error) {
        EXPECT_STREQ(error.what(), "Read Error");
    }

    ui_testing::PngTable table;
    table.Add("half.png", bytes);
    table.Add("text.png", std::vector<unsigned char>(notPng.begin(), notPng.end()));
    // The table is built after the last Add because its entries point into the stored names and
    // bytes, which another Add could move.
    const auto& resources = table.Table();
    EXPECT_EQ(ui::GetImage("half.png", resources), nullptr);  // logged, not thrown
    EXPECT_EQ(ui::GetImage("TEXT.PNG", resources), nullptr);
    EXPECT_EQ(ui::GetImage("absent.png", resources), nullptr);
}

// The bitwise CRC-32 that PNG chunks use. The expression 0 - (crc & 1) is all ones when the low
// bit is set and zero otherwise, so the polynomial is applied without a branch. Sanitizer builds
// skip the one test that needs it, hence the attribute.
[[maybe_unused]] uint32_t Crc32(const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The PNG's header made to claim another size (its checksum made to match).
[[maybe_unused]] std::vector<unsigned char> ClaimSize(std::vector<unsigned char> bytes, uint32_t width,
                                                      uint32_t height) {
    // Signature (8), IHDR length (4) and type (4), then width and height.
    for (int i = 0; i < 4; ++i) {
        // PNG numbers are stored with the highest byte first: 16384 is 0x4000 and becomes the
        // bytes 0, 0, 0x40, 0.
        bytes[16 + static_cast<size_t>(i)] = static_cast<unsigned char>(width >> (24 - 8 * i));
        bytes[20 + static_cast<size_t>(i)] = static_cast<unsigned char>(height >> (24 - 8 * i));
    }
    // The checksum covers the chunk's type and its 13 data bytes but not its length, so it runs
    // over 17 bytes from offset 12 and is stored right behind them at 29. With a stale checksum
    // the file would be rejected before its size mattered.
    const uint32_t crc = Crc32(bytes.data() + 12, 17);
    for (int i = 0; i < 4; ++i)
        bytes[29 + static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    return bytes;
}

TEST(DrawTest, SmallPngClaimingAHugeSizeFailsBeforeSettingItAside) {
#if defined(VELTRANE_ASAN) || defined(VELTRANE_TSAN)
    GTEST_SKIP() << "the sanitizers' shadow memory does not live under an address-space limit";
#else
    const unsigned char rgba[2 * 2 * 4] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    const std::vector<unsigned char> small = EncodePng(2, 2, PNG_FORMAT_RGBA, rgba);
    ASSERT_NE(Decode(small), nullptr);
    // At four bytes a pixel this claims 16384 * 16384 * 4 bytes, exactly 1 GiB, from a file of
    // under 200 bytes.
    const std::vector<unsigned char> huge = ClaimSize(small, 16384, 16384);
    ASSERT_LT(huge.size(), 200u);

    // Room for the test's own needs, not for the 1 GiB the header claims.
    std::ifstream status("/proc/self/statm");
    unsigned long long pages = 0;
    // The first number in statm is the size of the process's address space in pages, the quantity
    // that RLIMIT_AS limits.
    status >> pages;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    // The allowance is what the process uses now plus 512 MiB, half of what the header claims, so
    // setting the full image aside would fail.
    limited.rlim_cur = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (512ull << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    // The text stays "decoded" unless CPngLoadError is thrown, so a null result fails the test
    // too.
    std::string message = "decoded";
    try {
        Decode(huge);
    } catch (const ui::CPngLoadError& error) {
        message = error.what();
    }
    // The limit is lifted before the results are checked, so that reporting and the decode further
    // down have normal memory.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_NE(message, "decoded");
    // The failure has to come from the missing image data. A message about memory would mean that
    // the claimed size had been requested first.
    EXPECT_EQ(message.find("out of memory"), std::string::npos) << message;

    // A real image of a claimed size still decodes, every row of it.
    const std::vector<unsigned char> wide(640 * 3 * 4, 200);
    auto image = Decode(EncodePng(640, 3, PNG_FORMAT_RGBA, wide.data()));
    ASSERT_NE(image, nullptr);
    // The source bytes are all 200, so each colour becomes 200 * 200 / 255 = 156 after cutting the
    // fraction, and alpha stays 200. The last pixel of the last row shows that the decode reached
    // the end.
    EXPECT_EQ(image->PixelAt(639, 2), Bgra(156, 156, 156, 200));
#endif
}

TEST(DrawTest, FailedDecodesAreTriedAgainButBytesThatAreNoPngAreRemembered) {
    const unsigned char rgba[4 * 4 * 4] = {};
    const std::vector<unsigned char> good = EncodePng(4, 4, PNG_FORMAT_RGBA, rgba);
    ASSERT_GT(good.size(), 40u);
    // Two resources whose bytes the test changes between lookups (the entries stay put).
    std::vector<unsigned char> broken = good;
    broken[29] ^= 0xFF;  // inside the header chunk's checksum: libpng rejects the file
    std::vector<unsigned char> other(good.size(), 'G');
    const Bootstrapper::ResourceEntry entries[] = {
        {"PNG", "BROKEN.PNG", broken.data(), broken.size()},
        {"PNG", "OTHER.PNG", other.data(), other.size()},
    };
    // The table keeps pointers to these arrays, so the bytes are later changed in place. Both
    // vectors have the same size as the good file, which lets it be copied over them without
    // moving anything.
    const Bootstrapper::ResourceTable table(entries, 2);

    EXPECT_EQ(ui::GetImage("broken.png", table), nullptr);
    EXPECT_EQ(ui::GetImage("other.png", table), nullptr);
    std::copy(good.begin(), good.end(), broken.begin());  // the entries still point at the same bytes
    std::copy(good.begin(), good.end(), other.begin());
    EXPECT_NE(ui::GetImage("broken.png", table), nullptr);  // the failure was not remembered
    EXPECT_EQ(ui::GetImage("other.png", table), nullptr);   // "no PNG" was
}

TEST(DrawTest, ReadFromBufferCopiesWhatIsLeft) {
    const char bytes[] = "abcdef";
    // The length 6 leaves out the literal's terminating zero. Reads give 4 bytes, then the 2 that
    // are left, then -1 at the end rather than 0.
    ui::CReadFromBuffer source(bytes, 6);
    char out[4];
    EXPECT_EQ(source.Read(out, 4), 4);
    EXPECT_EQ(source.Read(out, 4), 2);
    EXPECT_EQ(source.Read(out, 4), -1);
    source.Close();
    EXPECT_EQ(source.Read(out, 1), -1);
}

class TextTest : public ::testing::Test {
protected:
    // Runs before each test, so registering the same font again in one process must succeed as
    // well. A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(ui::RegisterEmbeddedFont(Bootstrapper::ProgramResources())); }
};

TEST_F(TextTest, FontsAreSharedByFaceAndAbsoluteSize) {
    EXPECT_EQ(ui::FontKey("F", 13), "F-13.000000-normal");
    EXPECT_EQ(ui::FontKey("F", -13), "F-13.000000-normal");
    // Addresses are compared, not contents: both sizes must lead to the same font object, as their
    // keys are equal.
    EXPECT_EQ(&ui::GetFont("Veltrane", 13), &ui::GetFont("Veltrane", -13));
    EXPECT_NE(&ui::GetFont("Veltrane", 13), &ui::GetFont("Veltrane", 14));
    EXPECT_NE(ui::GetFont("No Such Face Anywhere", 13).sized, nullptr);  // takes the embedded face
}

TEST_F(TextTest, WhiteTextAtFullCoverageIs254) {
    ui::Bitmap target(120, 60);
    ui::DrawLabelText(target, "IIII", "Veltrane", 40, ui::Color{1, 1, 1, 1}, ui::Rect{0, 0, 120, 60}, {});
    // Edge pixels are only partly covered and are passed over. Without this flag the test would
    // also pass when no pixel reached alpha 255 and nothing had been compared.
    bool sawFull = false;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 120; ++x) {
            if (target.PixelAt(x, y) >> 24 == 255) {
                EXPECT_EQ(target.PixelAt(x, y), Bgra(254, 254, 254, 255));
                sawFull = true;
            }
        }
    }
    EXPECT_TRUE(sawFull);
}

TEST_F(TextTest, NarrowRectanglesDrawNothingAndTheScratchOnlyGrows) {
    ui::Bitmap target(400, 50);
    // A width of 0.9 is cut to zero whole pixels, so no text may appear.
    ui::DrawLabelText(target, "Hello", "Veltrane", 13, ui::Color{1, 1, 1, 1}, ui::Rect{0, 0, 0.9f, 30}, {});
    for (uint8_t byte : target.Pixels()) ASSERT_EQ(byte, 0);

    ui::DrawLabelText(target, "a", "Veltrane", 13, ui::Color{1, 1, 1, 1}, ui::Rect{0, 0, 200, 40}, {});
    // This pointer is only checked for null. The next, wider draw may replace the bitmap, so it is
    // not used after that.
    const ui::Bitmap* first = ui::GetTextScratch();
    ASSERT_NE(first, nullptr);
    ui::DrawLabelText(target, "a", "Veltrane", 13, ui::Color{1, 1, 1, 1}, ui::Rect{0, 0, 300, 20}, {});
    const ui::Bitmap* second = ui::GetTextScratch();
    // After boxes of 200 by 40 and 300 by 20 the scratch must cover the larger of each side, 300
    // by 40, not merely the latest box.
    EXPECT_GE(second->Width(), 300);
    EXPECT_GE(second->Height(), 40);  // wide and short after tall: never shrinks
    ui::DrawLabelText(target, "a", "Veltrane", 13, ui::Color{1, 1, 1, 1}, ui::Rect{0, 0, 100, 10}, {});
    EXPECT_EQ(ui::GetTextScratch(), second);
}

TEST_F(TextTest, LayoutFlagsAndFormatFlags) {
    EXPECT_EQ(ui::GetTextFormatFlags({}, ui::DT_WORDBREAK), ui::DT_WORDBREAK);
    // Five layout flags are set but only four format bits come out, so one of the flags adds no
    // bit of its own.
    EXPECT_EQ(ui::GetTextFormatFlags({true, true, true, true, true}, 0),
              ui::DT_SINGLELINE | ui::DT_CENTER | ui::DT_VCENTER | ui::DT_PATH_ELLIPSIS);
    EXPECT_EQ(ui::GetTextFormatFlags({false, true}, 0), ui::DT_CENTER);
    // Flags are numbered from 0, so index 1 is the second one; a flag left out of the braces
    // counts as false.
    EXPECT_TRUE(ui::TestLayoutFlag({false, true}, 1));
    EXPECT_FALSE(ui::TestLayoutFlag({false, true}, 2));

    ui::Font& font = ui::GetFont("Veltrane", 13);
    // A width of 1000 is meant to hold the text on one line. Its measured width then sets the
    // narrower limit below, which avoids fixed numbers that depend on the font.
    const auto one = ui::LayoutText(U"one two three four", font, 1000, 100, ui::DT_WORDBREAK, nullptr);
    const auto wrapped =
        ui::LayoutText(U"one two three four", font, one.width / 2, 100, ui::DT_WORDBREAK, nullptr);
    EXPECT_GT(wrapped.height, one.height);
    EXPECT_LE(wrapped.width, one.width / 2);
    // With both flags set the single line wins over word breaking: the height stays that of one
    // line although only half the width is available.
    const auto single = ui::LayoutText(U"one two three four", font, one.width / 2, 100,
                                       ui::DT_WORDBREAK | ui::DT_SINGLELINE, nullptr);
    EXPECT_EQ(single.height, one.height);
    const auto path = ui::LayoutText(U"/opt/Veltrane/Games/Quillmarch", font, 120, 20,
                                     ui::DT_SINGLELINE | ui::DT_PATH_ELLIPSIS, nullptr);
    EXPECT_LE(path.width, 120);
}

TEST_F(TextTest, VerticalCentringNeedsASingleLine) {
    ui::Font& font = ui::GetFont("Veltrane", 13);
    ui::Bitmap top(100, 60);
    ui::Bitmap centred(100, 60);
    const int plain = ui::LayoutText(U"x", font, 100, 60, ui::DT_WORDBREAK | ui::DT_VCENTER, &top).inkTop;
    const int single =
        ui::LayoutText(U"x", font, 100, 60, ui::DT_SINGLELINE | ui::DT_VCENTER, &centred).inkTop;
    const int lineHeight = ui::LayoutText(U"x", font, 100, 60, ui::DT_CALCRECT, nullptr).height;
    EXPECT_LT(plain, lineHeight);  // ignored without single line: the text stays at the top
    // Both draws use the same glyph, so the distance from the top of the line to its ink cancels
    // out. What remains is the shift by half of the free height.
    EXPECT_EQ(single - plain, (60 - lineHeight) / 2);
}

TEST_F(TextTest, IdeographsBreakBesideEachOtherButClosingMarksStayBehind) {
    ui::Font& font = ui::GetFont("Veltrane", 13);
    // The width of 100000 keeps these samples on one line, so the result is the text's natural
    // size.
    const auto measure = [&](const std::u32string& text) {
        return ui::LayoutText(text, font, 100000, 100, ui::DT_CALCRECT | ui::DT_WORDBREAK, nullptr);
    };
    const int lineHeight = measure(U"\u4E2D").height;
    const int one = measure(U"\u4E2D").width;
    const auto wrapped = ui::LayoutText(U"\u4E2D\u6587\u4E2D\u6587\u4E2D\u6587", font, one * 2, 100,
                                        ui::DT_CALCRECT | ui::DT_WORDBREAK, nullptr);
    // Six ideographs at two to a line make three lines, with no spaces needed between them as
    // break points.
    EXPECT_EQ(wrapped.height, 3 * lineHeight);
    EXPECT_LE(wrapped.width, one * 2);
    // Each ideograph keeps the comma after it, even past the width: four lines, never one starting with ",".
    const auto marks = ui::LayoutText(U"\u4E2D\uFF0C\u4E2D\uFF0C\u4E2D\uFF0C\u4E2D\uFF0C", font, one, 100,
                                      ui::DT_CALCRECT | ui::DT_WORDBREAK, nullptr);
    EXPECT_EQ(marks.height, 4 * lineHeight);
    // The reported width is that of an ideograph with its comma, which is wider than the limit
    // given. Callers cannot take the limit as an upper bound here.
    EXPECT_EQ(marks.width, measure(U"\u4E2D\uFF0C").width);
}

TEST_F(TextTest, TextDrawnPastItsRectangleLeavesNoInkForTheNextText) {
    const ui::Color white{1, 1, 1, 1};
    ui::Bitmap scratchGrower(400, 60);
    // The wide draw comes first so that the scratch is at least 320 pixels across. The long text
    // then has room to leave ink to the right of its own 40 pixels, where the last draw will look.
    ui::DrawLabelText(scratchGrower, "a", "Veltrane", 13, white, ui::Rect{0, 0, 320, 40}, {});
    // Unclipped: the line runs far past the 40 pixels it is given, inking the wider scratch.
    ui::Bitmap narrow(400, 60);
    ui::DrawLabelText(narrow, "WWWWWWWWWWWWWWWWWWWWWWWWWWWW", "Veltrane", 13, white, ui::Rect{0, 0, 40, 40},
                      {true});

    // Two marks far apart: the ink box between them must hold nothing of the earlier text.
    const std::u32string gap(30, U' ');
    ui::Font& font = ui::GetFont("Veltrane", 13);
    const int firstEnd =
        ui::LayoutText(U"i", font, 320, 40, ui::DT_CALCRECT | ui::DT_SINGLELINE, nullptr).width;
    const int secondStart =
        ui::LayoutText(U"i" + gap, font, 320, 40, ui::DT_CALCRECT | ui::DT_SINGLELINE, nullptr).width;
    // Makes sure that the 30 spaces leave a real gap to inspect; with a narrow one the loop below
    // would check little or nothing.
    ASSERT_GT(secondStart - firstEnd, 60);
    ui::Bitmap target(400, 60);
    ui::DrawTextInto(target, U"i" + gap + U"i", font, white, ui::Rect{0, 0, 320, 40}, {true});
    for (int y = 0; y < 40; ++y) {
        // One pixel is left out on each side, because the edge of a glyph may reach slightly
        // beyond its measured width.
        for (int x = firstEnd + 1; x < secondStart - 1; ++x) {
            ASSERT_EQ(target.PixelAt(x, y), 0u) << x << "," << y;
        }
    }
}

TEST_F(TextTest, HugeLabelsDrawWhatFitsTheSurface) {
    const ui::Color white{1, 1, 1, 1};
    const struct {
        const char* what;
        ui::Rect huge;
        ui::Rect fitting;  // the same text placement in a box no larger than the surface needs
    } cases[] = {
        {"at the origin", {0, 0, 100000, 100000}, {0, 0, 300, 80}},
        {"starting above and left of the surface", {-20, -7, 100000, 100000}, {-20, -7, 320, 87}},
        {"starting inside the surface", {40, 30, 100000, 100000}, {40, 30, 260, 50}},
    };
    // Each fitting box has the same corner as the huge one but ends at the edge of the 300 by 80
    // surface: -20 + 320 = 300 and -7 + 87 = 80. The visible text must therefore be identical.
    for (const auto& c : cases) {
        ui::Bitmap huge(300, 80);
        ui::Bitmap fitting(300, 80);
        ui::DrawLabelText(huge, "Install Quillmarch", "Veltrane", 20, white, c.huge, {});
        ASSERT_NE(ui::GetTextScratch(), nullptr);
        // The scratch is bounded by the surface, not by the label.
        EXPECT_LE(ui::GetTextScratch()->Width(), 1000) << c.what;
        EXPECT_LE(ui::GetTextScratch()->Height(), 1000) << c.what;
        ui::DrawLabelText(fitting, "Install Quillmarch", "Veltrane", 20, white, c.fitting, {});
        EXPECT_EQ(huge.Pixels(), fitting.Pixels()) << c.what;
        // Two blank surfaces would also be equal, so at least one byte must differ from zero.
        EXPECT_NE(std::count(huge.Pixels().begin(), huge.Pixels().end(), uint8_t{0}),
                  static_cast<long>(huge.Pixels().size()))
            << c.what << ": no text drawn";
    }
    // Centred in a label whose middle lies far off the surface: nothing shows, nothing is set aside for it.
    ui::Bitmap target(300, 80);
    // The middle of this label is at -1000 + 100000 / 2 = 49000, far beyond the 300 columns of the
    // surface.
    ui::DrawLabelText(target, "Install", "Veltrane", 20, white, ui::Rect{-1000, 0, 100000, 80},
                      {false, true});
    for (uint8_t byte : target.Pixels()) ASSERT_EQ(byte, 0);
    // Sizes and places beyond the integers.
    const float kInf = std::numeric_limits<float>::infinity();
    // These draws have no expected pixels; they only have to return normally. A float outside the
    // range of int, or one that is no number, has no defined conversion, so it must be limited
    // before it is converted.
    for (const float v : {1e30f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
        ui::DrawLabelText(target, "Setup", "Veltrane", 13, white, ui::Rect{v, v, v, v}, {});
        ui::DrawLabelText(target, "Setup", "Veltrane", 13, white, ui::Rect{0, 0, v, 40}, {});
    }
}

TEST_F(TextTest, FontSizesBeyondTheIntegersHaveABoundedSize) {
    const float kInf = std::numeric_limits<float>::infinity();
    ui::Font& largest = ui::GetFont("Veltrane", 2048);
    ASSERT_NE(largest.sized, nullptr);
    // Sizes above 2048 must behave like 2048, which is seen by comparing ascenders. That holds for
    // 5000 too, although it fits an int, and for minus infinity, because the sign of a size is
    // ignored.
    for (const float size : {1e30f, kInf, -kInf, 5000.0f}) {
        ui::Font& font = ui::GetFont("Veltrane", size);
        ASSERT_NE(font.sized, nullptr) << size;
        EXPECT_EQ(font.sized->Ascender(), largest.sized->Ascender()) << size;
    }
    ui::Font& nan = ui::GetFont("Veltrane", std::numeric_limits<float>::quiet_NaN());
    ASSERT_NE(nan.sized, nullptr);
    // A size that is no number cannot be limited by comparisons, which are all false for it, so it
    // has its own result: the font of size 1.
    EXPECT_EQ(nan.sized->Ascender(), ui::GetFont("Veltrane", 1).sized->Ascender());
}

TEST_F(TextTest, CentredIconFollowsTheCentredText) {
    ui::Font& font = ui::GetFont("Veltrane", 13);
    const int tw = ui::LayoutText(U"Help", font, 200, 20, ui::DT_CALCRECT | ui::DT_SINGLELINE, nullptr).width;
    auto icon = ui_testing::Solid(3, 3, 0, 0, 255);
    const ui::Rect rect{10, 5, 200, 20};
    const ui::Rect box{5, 4, 3, 3};
    for (bool centred : {false, true}) {
        ui::Bitmap target(260, 40);
        ui::DrawTextInto(target, U"Help", font, ui::Color{0, 0, 0, 1}, rect, {true, centred}, icon.get(),
                         &box);
        // The icon starts at the end of the text plus the offset of its box. With a text width of
        // 30 that is 10 + 5 + 30 = 45 when left-aligned, and 10 + 5 + (30 + 200) / 2 = 130 when
        // centred.
        const int expected =
            centred ? static_cast<int>(rect.x + box.x + (static_cast<float>(tw) + rect.width) / 2)
                    : static_cast<int>(rect.x + box.x + static_cast<float>(tw));
        EXPECT_EQ(target.PixelAt(expected, 9), Bgra(0, 0, 255, 255)) << centred;
        // Row 9 is the icon's top row, 5 + 4. The pixel to the left must not be icon red, which
        // pins the icon's left edge to the expected column.
        EXPECT_NE(target.PixelAt(expected - 1, 9), Bgra(0, 0, 255, 255)) << centred;
    }
}

TEST_F(TextTest, FallbackFacesByLocale) {
    EXPECT_EQ(ui::SelectFallbackFontFace("enUS"), "");
    EXPECT_EQ(ui::SelectFallbackFontFace("deDE"), "");
    for (const char* locale : {"koKR", "zhCN", "zhTW"}) {
        std::string lower = locale;
        // The cast matters because tolower is undefined for negative values other than EOF, and
        // plain char can be signed.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string face = ui::SelectFallbackFontFace(locale);
        EXPECT_EQ(ui::SelectFallbackFontFace(lower), face);
        // An empty answer is accepted, since it depends on the machine's fonts. A face that is
        // named must be installed.
        if (!face.empty()) {
            EXPECT_TRUE(ui::IsFontFaceInstalled(face));
        }
    }
    EXPECT_FALSE(ui::IsFontFaceInstalled("No Such Face Anywhere"));
}

TEST(DrawTest, Utf8Decoding) {
    EXPECT_EQ(ui::DecodeUtf8("a\xC3\xA9\xE4\xB8\xAD"), U"a\u00E9\u4E2D");
    // A sequence cut off at the end gives one replacement character. The overlong form and the
    // encoded surrogate below are invalid from their first byte on, so each of their bytes gives
    // one.
    EXPECT_EQ(ui::DecodeUtf8("\xC3"), U"\uFFFD");
    EXPECT_EQ(ui::DecodeUtf8("\xC0\xAF"), U"\uFFFD\uFFFD");
    EXPECT_EQ(ui::DecodeUtf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
}

}  // namespace

namespace {

TEST(DrawTest, BlendMatchesExactArithmeticForEveryAlphaPair) {
    // Every source alpha and constant alpha over a fixed destination, against the formula done by division.
    for (unsigned a = 0; a < 256; a += 5) {
        for (unsigned sca = 0; sca < 256; sca += 3) {
            const unsigned colour = a * 3 / 4;  // premultiplied: never above alpha
            auto src = ui_testing::Solid(1, 1, static_cast<uint8_t>(colour), 0, 0, static_cast<uint8_t>(a));
            auto dst = ui_testing::Solid(1, 1, 200, 100, 50, 255);
            ui::BlendImage(*dst, src.get(), 0, 0, 1, 1, 0, 0, 1, 1, static_cast<uint8_t>(sca));
            // For a = 100 and sca = 150 the scaled alpha is 58. The colour 75 gives 44 from the
            // source and 200 * 197 / 255 = 154 from the target, so blue is 198 and green is 77.
            const unsigned scaled = a * sca / 255;
            const unsigned b = colour * sca / 255 + 200 * (255 - scaled) / 255;
            const unsigned g = 100 * (255 - scaled) / 255;
            ASSERT_EQ(dst->PixelAt(0, 0) & 0xFF, b) << a << " " << sca;
            ASSERT_EQ((dst->PixelAt(0, 0) >> 8) & 0xFF, g) << a << " " << sca;
        }
    }
}

}  // namespace

namespace {

// A source with a different colour and alpha in every pixel, fully opaque runs inside some rows, and
// transparent pixels, so any wrong source pixel or row shows.
std::unique_ptr<ui::Bitmap> Patterned(int width, int height, int bits) {
    auto image = std::make_unique<ui::Bitmap>(width, height, bits);
    const int bytes = bits / 8;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image->Row(y);
        for (int x = 0; x < width; ++x, p += bytes) {
            uint8_t alpha = static_cast<uint8_t>((x * 37 + y * 11) % 256);
            if (y % 3 == 0 && x >= 2 && x < 9) alpha = 255;  // an opaque run
            // This check comes last and cuts into the opaque runs: on row 0 the run covers columns
            // 2 to 8, but column 7 becomes transparent. Runs that end and start again within a row
            // are tested this way.
            if ((x + y) % 7 == 0) alpha = 0;
            const auto colour = [&](int k) {
                // The colour is multiplied by alpha because blending expects premultiplied pixels,
                // and k shifts each channel so that swapped channels show. In a 24-bit image alpha
                // itself is not stored, but it still darkens the colours.
                return static_cast<uint8_t>(((x * 13 + y * 29 + k * 71) % 256) * alpha / 255);
            };
            p[0] = colour(0);
            p[1] = colour(1);
            p[2] = colour(2);
            if (bytes == 4) p[3] = alpha;
        }
    }
    // The runs are indexed once all pixels are written; an index made earlier would not describe
    // them.
    if (bits == 32) image->IndexOpaqueRuns();
    return image;
}

// The blend of one pixel as the formula says, by plain integer division.
uint32_t Expected(uint32_t src, uint32_t dst, unsigned sca) {
    const unsigned sa = src >> 24;
    const unsigned scaled = sa * sca / 255;
    unsigned out = 0;
    for (int c = 0; c < 3; ++c) {
        const unsigned s = (src >> (8 * c)) & 255;
        const unsigned d = (dst >> (8 * c)) & 255;
        // The cap keeps a sum above 255 from spilling into the next channel's byte.
        out |= std::min(255u, s * sca / 255 + d * (255 - scaled) / 255) << (8 * c);
    }
    const unsigned da = dst >> 24;
    // Alpha follows the same formula as the colours, with the scaled source alpha as the amount
    // added. A target pixel that is not opaque therefore gets its alpha checked too.
    out |= std::min(255u, scaled + da * (255 - scaled) / 255) << 24;
    return out;
}

TEST(DrawTest, BlitsFromEveryPartOfAPatternedImageMatchTheFormula) {
    const struct {
        const char* what;
        int bits;
        bool opaque;  // the source claims to be fully opaque (its pixels are made so)
        int dx, dy, dw, dh, sx, sy, sw, sh;
        uint8_t sca;
    } cases[] = {
        {"offset part", 32, false, 3, 2, 9, 7, 4, 5, 9, 7, 255},
        {"offset part, constant alpha", 32, false, 3, 2, 9, 7, 4, 5, 9, 7, 140},
        {"clipped left and top", 32, false, -3, -2, 10, 8, 5, 3, 10, 8, 255},
        {"clipped right and bottom", 32, false, 14, 11, 10, 8, 1, 1, 10, 8, 255},
        {"opaque source, offset", 32, true, 2, 1, 8, 6, 6, 7, 8, 6, 255},
        {"opaque source, clipped", 32, true, -4, 3, 12, 5, 3, 2, 12, 5, 255},
        {"stretched from an offset", 32, false, 1, 1, 15, 11, 5, 4, 6, 5, 255},
        {"shrunk from an offset", 32, false, 0, 0, 4, 3, 2, 6, 11, 9, 200},
        {"24-bit source, offset", 24, true, 2, 3, 7, 6, 5, 4, 7, 6, 255},
        {"24-bit source, offset, constant alpha", 24, true, 2, 3, 7, 6, 5, 4, 7, 6, 77},
    };
    for (const auto& c : cases) {
        auto source = Patterned(18, 16, c.bits);
        // Only 32-bit sources are changed here. A 24-bit row has three bytes per pixel and no
        // alpha byte, so writing at x * 4 + 3 would run past it.
        if (c.opaque && c.bits == 32) {
            for (int y = 0; y < source->Height(); ++y) {
                for (int x = 0; x < source->Width(); ++x) source->Row(y)[x * 4 + 3] = 255;
            }
            source->SetOpaque(true);
            // The alpha values have just changed, so the index made by Patterned no longer fits
            // and is built again.
            source->IndexOpaqueRuns();
        }
        // A target that is not blank either.
        auto target = Patterned(20, 16, 32);
        // The blend overwrites its target, so the old pixels are copied first; the formula needs
        // them, and pixels outside the rectangle must still equal them.
        const ui::Bitmap before = *target;
        ui::AlphaBlend(*target, c.dx, c.dy, c.dw, c.dh, *source, c.sx, c.sy, c.sw, c.sh, c.sca);
        for (int y = 0; y < target->Height(); ++y) {
            for (int x = 0; x < target->Width(); ++x) {
                uint32_t want = before.PixelAt(x, y);
                // The loop visits target pixels only, so clipping needs no extra code: the parts
                // of a rectangle beyond the edges are simply not visited.
                if (x >= c.dx && x < c.dx + c.dw && y >= c.dy && y < c.dy + c.dh) {
                    // Scaling picks one source pixel by integer division. Stretching 6 columns to
                    // 15, target column 8 is 7 into the rectangle and takes 5 + 7 * 6 / 15 = 7;
                    // shrinking 11 to 4, column 3 takes 2 + 3 * 11 / 4 = 10.
                    const int srcX = c.sx + (x - c.dx) * c.sw / c.dw;
                    const int srcY = c.sy + (y - c.dy) * c.sh / c.dh;
                    want = Expected(source->PixelAt(srcX, srcY), want, c.sca);
                }
                ASSERT_EQ(target->PixelAt(x, y), want) << c.what << " at " << x << "," << y;
            }
        }
    }
}

TEST(DrawTest, CoordinatesAndSizesBeyondTheIntegersAreSound) {
    const float kInf = std::numeric_limits<float>::infinity();
    const float kNan = std::numeric_limits<float>::quiet_NaN();
    auto image = ui_testing::Solid(4, 4, 1, 2, 3);
    // 3e9 is just beyond a 32-bit int, whose largest value is 2147483647. The draws have no
    // expected pixels; each places the odd value in a different argument and must return normally.
    for (const float v : {1e30f, -1e30f, kInf, -kInf, kNan, 3e9f, -3e9f}) {
        ui::Bitmap target(8, 8);
        ui::DrawImage(target, image.get(), v, 0, 4, 4);
        ui::DrawImage(target, image.get(), 0, v, 4, 4);
        ui::DrawImage(target, image.get(), 0, 0, v, v);
        ui::DrawImagePart(target, image.get(), 0, 0, v, v, 2, 2);
        ui::BlendImage(target, image.get(), 0, 0, 4, 4, 0, 0, v, 4, 255);
        // Values out of range are held at one thousand million either way, which leaves room to
        // add small sizes without overflow. One that is no number becomes 0.
        EXPECT_EQ(ui::WholePixels(v), std::isnan(v) ? 0 : v > 0 ? 1000000000 : -1000000000) << v;
    }
    EXPECT_EQ(ui::WholePixels(4.9f), 4);
    // The fraction is dropped towards zero; rounding down would give -5.
    EXPECT_EQ(ui::WholePixels(-4.9f), -4);
}

}  // namespace
