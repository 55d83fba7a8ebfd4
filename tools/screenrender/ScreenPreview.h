// Renders the stored screens with sample content, and reads and writes PNG files of a surface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootstrapper/ui/draw/Bitmap.h"

namespace preview {

// The four stored screens.
const std::vector<std::string>& ScreenNames();

// Sets up the program's font, locale, default face and resolvers for `locale` ("enUS", "zhCN", ...).
void PrepareLocale(const std::string& locale);

// The screen `name` with sample content, drawn on a transparent surface of the screen's size.
ui::Bitmap RenderScreen(const std::string& name);

// A surface as straight-alpha RGBA bytes, rows top first.
std::vector<uint8_t> ToRgba(const ui::Bitmap& surface);

[[nodiscard]] bool WritePng(const std::string& path, const ui::Bitmap& surface);
// Reads a PNG as straight-alpha RGBA; false when it cannot be read.
[[nodiscard]] bool ReadPngRgba(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgba);

}  // namespace preview
