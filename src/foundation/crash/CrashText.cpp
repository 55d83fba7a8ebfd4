// The async-signal-safe formatter and bounded copies behind every crash-path text.
#include "foundation/crash/CrashText.h"

#include <cstring>

namespace Veltrane::Debug {
namespace {

// Turns a format string and its arguments into text inside a buffer the caller owns, with state
// kept on the stack. FormatTextV walks the format once, gathers flags, width, precision and length
// into a Directive, fetches the matching argument, and passes digits or text through EmitPadded to
// an Out, which stores characters and drops those past the end. Finish has to run last, since it
// places the terminator. CopyText and AppendText bound plain strings without the formatter.
class Out {
public:
    Out(char* buf, size_t cap) : m_buf(buf), m_cap(cap) {}
    void Put(char c) {
        // One place is kept back for the terminator. The length grows even when the character is
        // dropped, so Finish can tell that the text was cut.
        if (m_len + 1 < m_cap) m_buf[m_len] = c;
        ++m_len;
    }
    void Repeat(char c, int n) {
        for (int i = 0; i < n; ++i) Put(c);
    }
    size_t Finish() {
        if (m_cap == 0) return 0;
        // The answer is the stored length, not the length the full text would have had: 10
        // characters put into a buffer of 5 give 4. Callers can therefore add it to an offset and
        // stay inside the buffer.
        const size_t end = m_len < m_cap ? m_len : m_cap - 1;
        m_buf[end] = '\0';
        return end;
    }

private:
    char* m_buf;
    size_t m_cap;
    size_t m_len = 0;
};

struct Directive {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: zero with precision 0 prints no
    // digits.
    int precision = -1;
};

// Order on output is spaces, prefix, zeros, body, then spaces if left-aligned. "%6.3d" with -5 has
// a one-character prefix and body and 2 zeros, so total is 4 and 2 spaces lead: "  -005".
void EmitPadded(Out& out, const Directive& directive, const char* prefix, const char* body, size_t bodyLen,
                bool numeric) {
    const size_t prefixLen = strlen(prefix);
    int zeros = 0;
    if (numeric && directive.precision >= 0 && static_cast<size_t>(directive.precision) > bodyLen) {
        zeros = directive.precision - static_cast<int>(bodyLen);
    }
    const int total = static_cast<int>(prefixLen + bodyLen) + zeros;
    int pad = directive.width > total ? directive.width - total : 0;
    // Zero padding turns the missing width into zeros after the sign, so "%+05d" with 42 gives
    // "+0042". Left alignment or an explicit precision cancels it.
    if (numeric && directive.zero && !directive.left && directive.precision < 0) {
        zeros += pad;
        pad = 0;
    }
    if (!directive.left) out.Repeat(' ', pad);
    for (size_t i = 0; i < prefixLen; ++i) out.Put(prefix[i]);
    out.Repeat('0', zeros);
    for (size_t i = 0; i < bodyLen; ++i) out.Put(body[i]);
    if (directive.left) out.Repeat(' ', pad);
}

size_t Digits(unsigned long long v, unsigned base, bool upper, char* tmp) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char rev[64];
    size_t n = 0;
    // Digits come out lowest first and are reversed below. The do-while makes zero yield one "0".
    // No terminator is written, so callers must use the returned count.
    do {
        rev[n++] = digits[v % base];
        v /= base;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) tmp[i] = rev[n - 1 - i];
    return n;
}

}  // namespace

size_t FormatTextV(char* buf, size_t cap, const char* format, va_list args) {
    Out out(buf, cap);
    if (!format) return out.Finish();
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        ++p;
        Directive directive;
        // A leading 0 is taken here as a flag, before the width is read: "%08X" gives zero and
        // width 8.
        for (;; ++p) {
            if (*p == '-') {
                directive.left = true;
            } else if (*p == '0') {
                directive.zero = true;
            } else if (*p == '+') {
                directive.plus = true;
            } else if (*p == ' ') {
                directive.space = true;
            } else if (*p == '#') {
                directive.alt = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            directive.width = va_arg(args, int);
            // A negative "*" width means left alignment at its absolute value, as in printf.
            if (directive.width < 0) {
                directive.left = true;
                directive.width = -directive.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') directive.width = directive.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            directive.precision = 0;
            if (*p == '*') {
                directive.precision = va_arg(args, int);
                if (directive.precision < 0) directive.precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive.precision = directive.precision * 10 + (*p++ - '0');
            }
        }
        // Each l adds one and each h subtracts one, so "ll" reaches 2 and "hh" reaches -2.
        int longs = 0;  // 0 int, 1 long, 2 long long / size_t / intmax_t / ptrdiff_t, -1 short, -2 char
        for (;; ++p) {
            if (*p == 'l') {
                ++longs;
            } else if (*p == 'h') {
                --longs;
            } else if (*p == 'z' || *p == 'j' || *p == 't') {
                longs = 2;
            } else if (*p == 'L') {
            } else {
                break;
            }
        }
        char tmp[72];
        const char conv = *p;
        switch (conv) {
            case 'd':
            case 'i': {
                long long v;
                if (longs >= 2) {
                    v = va_arg(args, long long);
                } else if (longs == 1) {
                    v = va_arg(args, long);
                } else {
                    // Short and char arguments arrive promoted to int, so they must be fetched as
                    // int and narrowed afterwards: "%hhd" with 200 prints -56.
                    v = va_arg(args, int);
                    if (longs == -1) v = static_cast<short>(v);
                    if (longs <= -2) v = static_cast<signed char>(v);
                }
                // Negating in unsigned arithmetic keeps the most negative value defined, where -v
                // would overflow.
                const unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
                size_t n = Digits(mag, 10, false, tmp);
                if (directive.precision == 0 && v == 0) n = 0;
                const char* sign = v < 0 ? "-" : (directive.plus ? "+" : (directive.space ? " " : ""));
                EmitPadded(out, directive, sign, tmp, n, true);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v;
                if (longs >= 2) {
                    v = va_arg(args, unsigned long long);
                } else if (longs == 1) {
                    v = va_arg(args, unsigned long);
                } else {
                    v = va_arg(args, unsigned int);
                    if (longs == -1) v = static_cast<unsigned short>(v);
                    if (longs <= -2) v = static_cast<unsigned char>(v);
                }
                const unsigned base = conv == 'u' ? 10 : (conv == 'o' ? 8 : 16);
                size_t n = Digits(v, base, conv == 'X', tmp);
                if (directive.precision == 0 && v == 0) n = 0;
                const char* prefix = "";
                if (directive.alt && v != 0)
                    prefix = conv == 'x' ? "0x" : (conv == 'X' ? "0X" : (conv == 'o' ? "0" : ""));
                EmitPadded(out, directive, prefix, tmp, n, true);
                break;
            }
            case 'p': {
                const auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                Directive pointerDirective = directive;
                // Precision 16 fills with zeros to the full pointer width. No "0x" is added, so a
                // format that wants it writes it itself.
                pointerDirective.precision = 16;
                pointerDirective.zero = false;
                const size_t n = Digits(v, 16, true, tmp);
                EmitPadded(out, pointerDirective, "", tmp, n, true);
                break;
            }
            case 'c': {
                tmp[0] = static_cast<char>(va_arg(args, int));
                Directive charDirective = directive;
                EmitPadded(out, charDirective, "", tmp, 1, false);
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                // With a precision, strnlen reads no further than that many bytes, so "%.128s"
                // also works on text without a terminator in that range.
                size_t n = directive.precision >= 0 ? strnlen(s, static_cast<size_t>(directive.precision))
                                                    : strlen(s);
                EmitPadded(out, directive, "", s, n, false);
                break;
            }
            case '%':
                out.Put('%');
                break;
            case '\0':
                // Stepping back lets the loop's own ++p land on the terminator again; otherwise
                // the scan would run past the end of the format.
                --p;  // a lone '%' at the end
                break;
            // An unknown conversion is echoed as "%" and its letter, without its flags or width,
            // and takes no argument.
            default:
                out.Put('%');
                out.Put(conv);
                break;
        }
    }
    return out.Finish();
}

size_t FormatText(char* out, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t n = FormatTextV(out, capacity, format, args);
    va_end(args);
    return n;
}

void CopyText(char* out, size_t capacity, const char* text) {
    if (!out || capacity == 0) return;
    if (!text) text = "";
    const size_t n = strnlen(text, capacity - 1);
    // memmove allows the source to overlap the target.
    memmove(out, text, n);
    out[n] = '\0';
}

void AppendText(char* out, size_t capacity, const char* text) {
    if (!out || capacity == 0 || !text) return;
    // The search stops at capacity - 1, so at least one byte remains for CopyText. A full target
    // gets just its terminator rewritten, and a null text leaves the target untouched.
    const size_t have = strnlen(out, capacity - 1);
    CopyText(out + have, capacity - have, text);
}

}  // namespace Veltrane::Debug
