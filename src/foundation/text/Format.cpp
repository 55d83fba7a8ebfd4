// The positional formatter: parse every conversion, fetch the arguments by class, format piece by piece.
#include "foundation/text/Format.h"

#include <cstdio>
#include <cstring>

#include "foundation/text/String.h"

namespace Veltrane::String {
namespace {

constexpr int kMaxConversions = 64;
// A conversion's text from its "%" to its letter must stay below this.
constexpr size_t kMaxConversionText = 64;

struct Piece {
    size_t start;  // offset of the "%" in the format
    Conversion conversion;
    int argument;  // 0-based position, -1 for "%%"
};

union Argument {
    int integer;
    const void* pointer;
    long long integer64;
    double real;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The conversion's text for this C library: "%" without its "N$" part, "I64" as "ll", and the letters it
// lacks mapped (D, O, U to d, o, u; narrow C, S and P to c, s and p).
void BuildConversionText(const char* text, const Conversion& conversion, char* conversionText) {
    size_t out = 0;
    conversionText[out++] = '%';
    for (size_t i = 0; i < conversion.length; ++i) {
        const char c = text[i];
        if (c == '$') {
            while (out > 1 && IsDigit(conversionText[out - 1])) --out;
            continue;
        }
        if (c == 'I' && text[i + 1] == '6' && text[i + 2] == '4') {
            conversionText[out++] = 'l';
            conversionText[out++] = 'l';
            i += 2;
            continue;
        }
        if (i + 1 == conversion.length) {
            static constexpr char kFrom[] = "DOUCSP";
            static constexpr char kTo[] = "doucsp";
            const char* mapped = std::strchr(kFrom, c);
            conversionText[out++] = mapped != nullptr ? kTo[mapped - kFrom] : c;
            continue;
        }
        conversionText[out++] = c;
    }
    conversionText[out] = '\0';
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int FormatPiece(char* out, size_t room, const char* conversionText, ConversionClass conversionClass,
                const Argument& a) {
    switch (conversionClass) {
        case CONVERSION_INT:
            return std::snprintf(out, room, conversionText, a.integer);
        case CONVERSION_POINTER:
            return std::snprintf(out, room, conversionText, a.pointer);
        case CONVERSION_INT64:
            return std::snprintf(out, room, conversionText, a.integer64);
        case CONVERSION_DOUBLE:
            return std::snprintf(out, room, conversionText, a.real);
        default:
            return -1;
    }
}
#pragma GCC diagnostic pop

// Appends up to `length` bytes of text, keeping the terminator's byte free and whole characters only.
// False when the buffer is full afterwards.
bool AppendBounded(char* buffer, size_t capacity, size_t* out, const char* text, size_t length) {
    const size_t room = capacity - 1 - *out;
    const size_t count = length <= room ? length : CharacterBoundary(text, room);
    std::memcpy(buffer + *out, text, count);
    *out += count;
    buffer[*out] = '\0';
    return length <= room && *out < capacity - 1;
}

}  // namespace

Conversion ParseConversion(const char* text) {
    constexpr Conversion kError{CONVERSION_ERROR, 0, 0};
    Conversion result{CONVERSION_ERROR, 0, 0};
    long number = 0;
    bool is64 = false;
    for (size_t i = 0;; ++i) {
        // The "%" and the letter at i make i + 2 bytes.
        if (i + 2 >= kMaxConversionText) return kError;
        const char c = text[i];
        switch (c) {
            case ' ':
            case '#':
            case '+':
            case '-':
            case '.':
                number = 0;
                continue;
            case '$':
                if (number <= 0) return kError;
                result.position = static_cast<int>(number);
                number = 0;
                continue;
            case 'I':
                if (text[i + 1] != '6' || text[i + 2] != '4') return kError;
                is64 = true;
                i += 2;
                continue;
            case 'l':
                if (text[i + 1] != 'l') return kError;
                is64 = true;
                i += 1;
                continue;
            case '%':
                if (is64) return kError;
                result.conversionClass = CONVERSION_PERCENT;
                break;
            case 'c':
            case 'C':
            case 'd':
            case 'D':
            case 'i':
            case 'o':
            case 'O':
            case 'u':
            case 'U':
            case 'x':
            case 'X':
                result.conversionClass = is64 ? CONVERSION_INT64 : CONVERSION_INT;
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                if (is64) return kError;
                result.conversionClass = CONVERSION_DOUBLE;
                break;
            case 'p':
            case 'P':
            case 's':
            case 'S':
                if (is64) return kError;
                result.conversionClass = CONVERSION_POINTER;
                break;
            default:
                if (IsDigit(c)) {
                    // Capped: a width this large is refused by the length rule long before it matters.
                    if (number < 100000000) number = number * 10 + (c - '0');
                    continue;
                }
                return kError;
        }
        result.length = i + 1;
        return result;
    }
}

size_t FormatV(size_t capacity, char* buffer, const char* format, va_list arguments) {
    if (buffer == nullptr || capacity == 0) return 0;
    buffer[0] = '\0';
    if (format == nullptr) return 0;

    // First pass: every conversion, its class and its argument position.
    Piece pieces[kMaxConversions];
    ConversionClass classes[kMaxConversions] = {};
    int count = 0;
    int highest = -1;
    int running = 0;
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (count == kMaxConversions) return 0;
        const Conversion conversion = ParseConversion(p + 1);
        if (conversion.conversionClass == CONVERSION_ERROR) return 0;
        int argument = -1;
        if (conversion.conversionClass != CONVERSION_PERCENT) {
            argument = conversion.position > 0 ? conversion.position - 1 : running;
            if (argument >= kMaxConversions) return 0;
            running = argument + 1;
            if (classes[argument] != CONVERSION_ERROR && classes[argument] != conversion.conversionClass)
                return 0;
            classes[argument] = conversion.conversionClass;
            if (argument > highest) highest = argument;
        }
        pieces[count++] = Piece{static_cast<size_t>(p - format), conversion, argument};
        p += 1 + conversion.length;
    }

    // Second pass: fetch in position order; a gap leaves the size of later arguments unknown.
    for (int i = 0; i <= highest; ++i) {
        if (classes[i] == CONVERSION_ERROR) return 0;
    }
    Argument values[kMaxConversions];
    va_list list;
    va_copy(list, arguments);
    for (int i = 0; i <= highest; ++i) {
        switch (classes[i]) {
            case CONVERSION_INT:
                values[i].integer = va_arg(list, int);
                break;
            case CONVERSION_POINTER:
                values[i].pointer = va_arg(list, const void*);
                break;
            case CONVERSION_INT64:
                values[i].integer64 = va_arg(list, long long);
                break;
            default:
                values[i].real = va_arg(list, double);
                break;
        }
    }
    va_end(list);

    // Third pass: literal text and each conversion formatted alone into the space that is left.
    size_t out = 0;
    size_t literal = 0;
    for (int k = 0; k < count; ++k) {
        const Piece& piece = pieces[k];
        if (!AppendBounded(buffer, capacity, &out, format + literal, piece.start - literal)) return out;
        literal = piece.start + 1 + piece.conversion.length;
        if (piece.argument < 0) {
            if (!AppendBounded(buffer, capacity, &out, "%", 1)) return out;
            continue;
        }
        char conversionText[kMaxConversionText + 2];
        BuildConversionText(format + piece.start + 1, piece.conversion, conversionText);
        const size_t room = capacity - out;
        const int produced = FormatPiece(buffer + out, room, conversionText, piece.conversion.conversionClass,
                                         values[piece.argument]);
        if (produced < 0) {
            buffer[0] = '\0';
            return 0;
        }
        // When cut, the C library reports the full length; only what fits before the terminator counts,
        // and a cut text ends on a whole character.
        if (static_cast<size_t>(produced) >= room) {
            out += CharacterBoundary(buffer + out, room - 1);
            buffer[out] = '\0';
            return out;
        }
        out += static_cast<size_t>(produced);
        if (out == capacity - 1) return out;
    }
    AppendBounded(buffer, capacity, &out, format + literal, std::strlen(format + literal));
    return out;
}

size_t Format(size_t capacity, char* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const size_t written = FormatV(capacity, buffer, format, arguments);
    va_end(arguments);
    return written;
}

char* FormatToBuffer(char (&buffer)[1024], const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FormatV(sizeof(buffer), buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

bool FixFormat(char* format, size_t capacity) {
    if (format == nullptr) return false;
    char* found = std::strstr(format, "ll");
    if (found == nullptr) return false;
    const size_t length = std::strlen(format);
    if (length + 2 > capacity) return false;
    // "ll" and the rest move one byte right: "I64" takes the first three bytes.
    std::memmove(found + 3, found + 2, length - static_cast<size_t>(found + 2 - format) + 1);
    std::memcpy(found, "I64", 3);
    return true;
}

std::string PrintToStringV(const char* format, va_list arguments) {
    char small[512];
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string PrintToString(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = PrintToStringV(format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace Veltrane::String
