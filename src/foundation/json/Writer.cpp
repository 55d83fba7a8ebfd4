// The JSON writer.
#include "foundation/json/Writer.h"

#include <charconv>
#include <cmath>

namespace json {

namespace {

// What follows a backslash for each byte that must be escaped; 'u' marks the \u00XX form.
struct EscapeTable {
    // Indexed by byte value. Zero means the byte is copied as it stands, which holds for 0x7F and
    // above too, so UTF-8 sequences pass through unchanged.
    char code[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) code[c] = 'u';
        code[static_cast<unsigned char>('\b')] = 'b';
        code[static_cast<unsigned char>('\t')] = 't';
        code[static_cast<unsigned char>('\n')] = 'n';
        code[static_cast<unsigned char>('\f')] = 'f';
        code[static_cast<unsigned char>('\r')] = 'r';
        code[static_cast<unsigned char>('"')] = '"';
        code[static_cast<unsigned char>('\\')] = '\\';
    }
};
constexpr EscapeTable kEscapes;

}  // namespace

void Writer::Visit(const Null&) {
    m_output->append("null");
}

void Writer::Visit(const Boolean& value) {
    m_output->append(value.Value() ? "true" : "false");
}

void Writer::Visit(const String& value) {
    WriteString(value.Value());
}

void Writer::Visit(const Number& value) {
    const double number = value.Value();
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(number)) {
        m_output->append("null");
        return;
    }
    // "%f" of the value (to_chars with fixed precision 6 gives the same digits, without the locale's
    // decimal comma); magnitudes whose "%f" text would not fit 32 bytes get the shortest exact form.
    char buffer[32];
    // 1.5 becomes "1.500000". With the point and six decimals, 25 integer digits just fill the
    // buffer, or 24 after a minus sign.
    std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 6);
    // On failure the buffer holds no usable text, so the number is converted afresh: 1e300 gives
    // "1e+300". The shortest form of a double is at most 24 characters and fits.
    if (result.ec != std::errc()) result = std::to_chars(buffer, buffer + sizeof buffer, number);
    m_output->append(buffer, result.ptr);
}

// The opening brace is not indented because it continues the line of the member name before it,
// and no newline follows the closing one because the enclosing container adds it. An object with
// the single member a = true gives "{", a line with one tab and "a" : true, then "}".
void Writer::Visit(const Object& value) {
    if (value.empty()) {
        m_output->append("{}");
        return;
    }
    m_output->append("{\n");
    ++m_depth;
    // Counts down so that the last member gets no comma, which JSON would reject.
    size_t left = value.size();
    for (const Object::Member& member : value) {
        Indent();
        WriteString(member.name);
        m_output->append(" : ");
        member.element.Accept(*this);
        if (--left != 0) m_output->push_back(',');
        m_output->push_back('\n');
    }
    // Lowered before indenting, so the closing brace lines up with the line that opened the
    // object.
    --m_depth;
    Indent();
    m_output->push_back('}');
}

void Writer::Visit(const Array& value) {
    if (value.empty()) {
        m_output->append("[]");
        return;
    }
    m_output->append("[\n");
    ++m_depth;
    size_t left = value.size();
    for (const UnknownElement& element : value) {
        Indent();
        element.Accept(*this);
        if (--left != 0) m_output->push_back(',');
        m_output->push_back('\n');
    }
    --m_depth;
    Indent();
    m_output->push_back(']');
}

void Writer::WriteString(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string& out = *m_output;
    out.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && kEscapes.code[static_cast<unsigned char>(*p)] == 0) ++p;
        out.append(run, p);
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        const char code = kEscapes.code[c];
        if (code == 'u') {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        } else {
            const char escape[2] = {'\\', code};
            out.append(escape, sizeof escape);
        }
    }
    out.push_back('"');
}

}  // namespace json
