// Shared pieces of the UI tests: PNG bytes made in memory, a resource table of them, solid images.
#pragma once

#include <png.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/ui/draw/Bitmap.h"

namespace ui_testing {

// PNG bytes of an image in a libpng simplified format (PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, ...).
inline std::vector<unsigned char> EncodePng(int width, int height, png_uint_32 format, const void* pixels,
                                            const void* colormap = nullptr, int colormapEntries = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap);
    std::vector<unsigned char> bytes(size);
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels, 0, colormap) == 0) return {};
    bytes.resize(size);
    return bytes;
}

// A table of PNG resources; names are stored in upper case and sorted, as the packer does.
class PngTable {
public:
    void Add(std::string name, std::vector<unsigned char> bytes) {
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        m_items.push_back({std::move(name), std::move(bytes)});
    }
    const Bootstrapper::ResourceTable& Table() {
        std::sort(m_items.begin(), m_items.end(),
                  [](const Item& a, const Item& b) { return a.name < b.name; });
        m_entries.clear();
        for (const Item& item : m_items) {
            m_entries.push_back({"PNG", item.name.c_str(), item.bytes.data(), item.bytes.size()});
        }
        m_table = std::make_unique<Bootstrapper::ResourceTable>(m_entries.data(), m_entries.size());
        return *m_table;
    }

private:
    struct Item {
        std::string name;
        std::vector<unsigned char> bytes;
    };
    std::vector<Item> m_items;
    std::vector<Bootstrapper::ResourceEntry> m_entries;
    std::unique_ptr<Bootstrapper::ResourceTable> m_table;
};

// An opaque image of one colour (blue, green, red bytes).
inline std::unique_ptr<ui::Bitmap> Solid(int width, int height, uint8_t b, uint8_t g, uint8_t r,
                                         uint8_t a = 255) {
    auto image = std::make_unique<ui::Bitmap>(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image->Row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = a;
        }
    }
    return image;
}

inline uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    return uint32_t{b} | uint32_t{g} << 8 | uint32_t{r} << 16 | uint32_t{a} << 24;
}

}  // namespace ui_testing
