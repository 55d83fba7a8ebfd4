// PNG decoding with libpng.
#include "bootstrapper/ui/draw/Png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace ui {

// Turns the bytes of a CRead into a bitmap with 3 or 4 bytes per pixel. LoadPng checks the
// signature, then runs ReadHeader, which chooses the conversions, and ReadPixels, which relies on
// the row layout they produce. Each of these two steps sets its own jump target; OnError leaves
// its message in the Decoder and jumps there, the step returns false, and LoadPng throws the
// message as a CPngLoadError.
long CReadFromBuffer::Read(void* buffer, size_t count) {
    if (m_data == nullptr || m_position >= m_length) return -1;
    const size_t n = std::min(count, m_length - m_position);
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return static_cast<long>(n);
}

namespace {

// libpng reports errors by a jump back to the step that started it; only plain data lives in the steps, so
// the jump skips no destructor. The C++ exception is thrown after the step has returned.
struct Decoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    CRead* source = nullptr;
    char message[256] = {};
};

// The text is copied, cut to 255 characters, because libpng may have built it in a buffer that
// does not survive the jump.
[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    auto* decoder = static_cast<Decoder*>(png_get_error_ptr(png));
    std::snprintf(decoder->message, sizeof decoder->message, "%s", message != nullptr ? message : "");
    std::longjmp(png_jmpbuf(png), 1);
}

void OnRead(png_structp png, png_bytep data, size_t length) {
    auto* decoder = static_cast<Decoder*>(png_get_io_ptr(png));
    // A short read is an error too, since libpng needs exactly `length` bytes; the -1 at the end
    // of the source also fails this test.
    if (decoder->source == nullptr || decoder->source->Read(data, length) != static_cast<long>(length)) {
        png_error(png, "Read Error");
    }
}

struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int channels = 0;
    int depth = 0;
    int colour = 0;
    int passes = 1;
    size_t rowBytes = 0;
};

bool ReadHeader(Decoder& d, Header& h) {
    // The jump target must lie in a function that is still running, so ReadPixels cannot reuse
    // this one.
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    png_set_read_fn(d.png, &d, OnRead);
    // LoadPng has already taken the 8 signature bytes from the source.
    png_set_sig_bytes(d.png, 8);
    png_read_info(d.png, d.info);
    // These calls reduce 16-bit samples to 8, expand palettes and small greys, turn transparency
    // chunks into alpha and grey into colour, and order the bytes blue, green, red.
    png_set_strip_16(d.png);
    png_set_expand(d.png);
    png_set_gray_to_rgb(d.png);
    png_set_bgr(d.png);
    double gamma = 0;
    if (png_get_gAMA(d.png, d.info, &gamma) != 0) png_set_gamma(d.png, 2.2, gamma);
    // 7 passes for an interlaced file, else 1. It must come before the update below.
    h.passes = png_set_interlace_handling(d.png);
    // Makes the getters below describe the converted rows instead of the stored ones.
    png_read_update_info(d.png, d.info);
    h.width = png_get_image_width(d.png, d.info);
    h.height = png_get_image_height(d.png, d.info);
    h.channels = png_get_channels(d.png, d.info);
    h.depth = png_get_bit_depth(d.png, d.info);
    h.colour = png_get_color_type(d.png, d.info);
    h.rowBytes = png_get_rowbytes(d.png, d.info);
    return true;
}

// Reads the rows into `pixels` (rows `stride` bytes apart), which grows with the rows the first pass
// reaches: a header that claims more rows than the data holds fails before the whole image is set aside.
bool ReadPixels(Decoder& d, const Header& h, size_t stride, std::vector<uint8_t>& pixels) {
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    const size_t total = stride * h.height;
    for (int pass = 0; pass < h.passes; ++pass) {
        for (png_uint_32 y = 0; y < h.height; ++y) {
            if (pass == 0) {
                const size_t needed = stride * (static_cast<size_t>(y) + 1);
                if (needed > pixels.capacity())
                    pixels.reserve(std::min(total, std::max(needed, pixels.capacity() * 2)));
                pixels.resize(needed);
            }
            // Later passes fill gaps in rows that earlier passes wrote, so the buffer has to keep
            // its contents between passes.
            png_read_row(d.png, pixels.data() + stride * y, nullptr);
        }
    }
    png_read_end(d.png, nullptr);
    return true;
}

// Frees libpng's structures on every way out.
struct DecoderGuard {
    Decoder& d;
    ~DecoderGuard() {
        if (d.png != nullptr) png_destroy_read_struct(&d.png, d.info != nullptr ? &d.info : nullptr, nullptr);
    }
};

}  // namespace

std::unique_ptr<Bitmap> LoadPng(CRead& source) {
    unsigned char signature[8];
    if (source.Read(signature, sizeof signature) != 8 || png_sig_cmp(signature, 0, 8) != 0) return nullptr;

    Decoder d;
    d.source = &source;
    // Set up before the structures exist, so `png` is also freed when creating `info` fails.
    DecoderGuard guard{d};
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, OnError, nullptr);
    if (d.png == nullptr) throw CPngLoadError("PNG loading failed : out of memory");
    d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) throw CPngLoadError("PNG loading failed : out of memory");

    Header h;
    if (!ReadHeader(d, h)) throw CPngLoadError(d.message);
    if (h.depth != 8 || (h.colour != PNG_COLOR_TYPE_RGB && h.colour != PNG_COLOR_TYPE_RGB_ALPHA) ||
        (h.channels != 3 && h.channels != 4) || h.rowBytes != static_cast<size_t>(h.channels) * h.width) {
        throw CPngLoadError("unsupported PNG format.");
    }
    // The limits keep the pixel buffer within 16384 * 16384 * 4 bytes, which is 1 GiB.
    if (h.width == 0 || h.height == 0 || h.width > 16384 || h.height > 16384) {
        throw CPngLoadError("DIB creation failed.");
    }

    // Rows are padded to a multiple of 4 bytes: 5 RGB pixels take 15 bytes and get a stride of 16.
    const size_t stride = (static_cast<size_t>(h.channels) * h.width + 3) & ~size_t{3};
    std::vector<uint8_t> pixels;
    bool read = false;
    try {
        read = ReadPixels(d, h, stride, pixels);
    } catch (const std::bad_alloc&) {
        throw CPngLoadError("PNG loading failed : out of memory");
    }
    if (!read) throw CPngLoadError(d.message);
    auto image = std::make_unique<Bitmap>(static_cast<int>(h.width), static_cast<int>(h.height),
                                          h.channels * 8, std::move(pixels));

    if (h.channels == 4) {
        bool opaque = true;
        for (png_uint_32 y = 0; y < h.height; ++y) {
            uint8_t* p = image->Row(static_cast<int>(y));
            for (png_uint_32 x = 0; x < h.width; ++x, p += 4) {
                opaque = opaque && p[3] == 255;
                // Premultiplies by alpha: 200 at alpha 128 becomes 25600 / 255 = 100.
                for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * p[3] / 255);
            }
        }
        image->SetOpaque(opaque);
        image->IndexOpaqueRuns();
    }
    return image;
}

}  // namespace ui
