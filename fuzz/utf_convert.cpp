// Fuzzes UTF-8 to UTF-16 and back, and the bounded copies, with arbitrary bytes and capacities.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/text/String.h"
#include "foundation/text/WideString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t capacity = data[0] % 64;
    // The text is terminated exactly at its end so any read past it is caught.
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), data + 1, size - 1);
    text[size - 1] = '\0';

    std::vector<char16_t> wide(capacity + 1);
    Veltrane::String::Utf8ToUtf16(capacity, text.get(), wide.data());
    std::vector<char> narrow(capacity + 1);
    size_t written = 0;
    Veltrane::String::ConvertUtf16ToUtf8(-1, narrow.data(), capacity, wide.data(), &written);
    if (capacity > 0 && (written >= capacity || narrow[written] != '\0')) __builtin_trap();

    Veltrane::String::WideString holder(text.get());
    if (holder.Get()[holder.Length()] != 0) __builtin_trap();

    Veltrane::String::Copy(capacity, narrow.data(), text.get());
    Veltrane::String::Append(text.get(), capacity, narrow.data());
    return 0;
}
