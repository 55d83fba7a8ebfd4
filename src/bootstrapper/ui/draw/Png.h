// PNG skins decoded through libpng into premultiplied bitmaps.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "bootstrapper/ui/draw/Bitmap.h"

namespace ui {

// A byte source for the decoder.
class CRead {
public:
    virtual ~CRead() = default;
    // Copies up to `count` bytes; the number copied, or -1 when nothing is left to read.
    virtual long Read(void* buffer, size_t count) = 0;
    virtual void Close() = 0;
};

// Reads from a memory block that outlives it.
class CReadFromBuffer : public CRead {
public:
    CReadFromBuffer(const void* data, size_t length)
        : m_data(static_cast<const unsigned char*>(data)), m_length(length) {}
    long Read(void* buffer, size_t count) override;
    void Close() override { m_data = nullptr; }

private:
    const unsigned char* m_data;
    size_t m_length;
    size_t m_position = 0;
};

// What the decoder throws: libpng's message or one of "unsupported PNG format.", "DIB creation failed.",
// "PNG loading failed : out of memory", "Read Error".
class CPngLoadError : public std::runtime_error {
public:
    explicit CPngLoadError(const std::string& text) : std::runtime_error(text) {}
};

// The image, or null when the bytes do not start with the PNG signature. Throws CPngLoadError when
// libpng rejects the file or the result is not 8-bit RGB or RGBA.
std::unique_ptr<Bitmap> LoadPng(CRead& source);

}  // namespace ui
