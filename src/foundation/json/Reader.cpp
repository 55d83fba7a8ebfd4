// The JSON reader. Scanning is lazy (one token of look-ahead) for speed; to keep the rule that a lexical
// error anywhere in the text wins over a grammatical one, a grammatical error first scans the rest of
// the text and only then is thrown.
#include "foundation/json/Reader.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace json {

namespace {

// Turns JSON text into an Object by recursive descent over a scanner with one token of look-ahead.
// Read starts a Parser, whose grammar methods ask Peek or Expect for tokens, and Scan moves m_p
// through the text only when a new token is needed. A token's bytes lie in the text itself or in
// the shared m_buffer, so they must be copied before another token is scanned. Objects gather
// their members in per-depth scratch lists and receive them only after their closing brace.
// Malformed input ends in a thrown ScanException or ParseException.
constexpr size_t kLinearDuplicateCheck = 16;

// Lookup tables indexed by byte value and built at compile time. The index must be an unsigned
// char, because a plain char may be negative for bytes from 0x80 up.
struct CharClasses {
    bool whitespace[256] = {};
    bool number[256] = {};
    constexpr CharClasses() {
        for (unsigned char c : std::string_view(" \t\n\v\f\r")) whitespace[c] = true;
        for (unsigned char c : std::string_view("0123456789.eE-+")) number[c] = true;
    }
};
constexpr CharClasses kClasses;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the shortest UTF-8 form by range; the lead byte holds the top bits and each following byte
// six more. U+20AC takes the third branch and gives E2 82 AC. ScanCodePoint has already refused
// lone surrogates, so none is encoded here.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// strtod's result for a text of the number alphabet, independent of the C locale. Answers false when
// the conversion would not consume the whole text.
bool ConvertNumber(const char* text, size_t length, double& value) {
    const char* end = text + length;
    auto [ptr, ec] = std::from_chars(text, end, value, std::chars_format::general);
    // A partial match such as 1-2 or 1e stops short of the end and is refused, while 01 and 1. are
    // accepted.
    if (ptr != end) return false;
    if (ec == std::errc::result_out_of_range) {
        // strtod gives +-HUGE_VAL on overflow and a zero on underflow; tell the two apart by the
        // decimal exponent of the first significant digit.
        const bool negative = *text == '-';
        const char* p = text + (negative ? 1 : 0);
        long long position = 0;  // decimal exponent of the digit before the point, +1
        bool seenPoint = false, seenDigit = false;
        long long leading = 0;
        for (; p < end && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                seenPoint = true;
            } else if (!seenDigit && *p == '0') {
                if (seenPoint) --leading;
            } else {
                if (!seenDigit) position = leading;
                seenDigit = true;
                if (!seenPoint) ++position;
            }
        }
        long long exponent = 0;
        if (p < end) {
            ++p;
            bool expNegative = false;
            if (p < end && (*p == '-' || *p == '+')) expNegative = *p++ == '-';
            // The cap at 1000000 keeps a very long exponent from overflowing. Only digits are left
            // here, because from_chars has matched the whole text.
            for (; p < end; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1000000);
            if (expNegative) exponent = -exponent;
        }
        // The number is treated as a fraction 0.d... times ten to the power position + exponent.
        // For 1e400 position is 1 and the sum 401, giving infinity; for 0.001e-400 the two zeros
        // after the point make position -2 and the sum -402, giving zero.
        const bool overflow = position + exponent > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    } else if (ec != std::errc()) {
        return false;
    }
    return true;
}

}  // namespace

// Serves a single Run. It keeps raw pointers into the caller's text instead of a copy, so that
// text must outlive the parser and stay unchanged.
class Reader::Parser {
public:
    explicit Parser(const std::string& text)
        : m_base(text.data()), m_p(text.data()), m_end(text.data() + text.size()) {}

    void Run(Object& object) {
        ParseObject(object, 1);
        if (const Tok* t = Peek()) ParseError("Expected End of token stream; found " + Text(*t), *t);
    }

private:
    struct Tok {
        TokenType type;
        size_t begin;  // offsets of the token in the text
        size_t end;
        const char* text;  // the token's text (a string's bytes without quotes, escapes resolved)
        size_t length;
    };

    // ---- scanning ----

    const Tok* Peek() {
        // The result points to m_cur, which the next Peek after a Consume overwrites. The end of
        // the text is remembered in m_exists, so repeated calls there return null without scanning
        // again.
        if (!m_fetched) {
            m_exists = Scan(m_cur);
            m_fetched = true;
        }
        return m_exists ? &m_cur : nullptr;
    }
    // Only the flag is cleared; m_cur keeps its contents, which lets Expect return the token it
    // has just consumed.
    void Consume() { m_fetched = false; }

    // Returns false only at the end of the text and throws ScanException on a lexical error. On
    // success m_p stands just past the token.
    bool Scan(Tok& t) {
        while (m_p < m_end && kClasses.whitespace[static_cast<unsigned char>(*m_p)]) ++m_p;
        if (m_p == m_end) return false;
        const char* start = m_p;
        t.begin = static_cast<size_t>(start - m_base);
        switch (*m_p) {
            case '{':
                t.type = TOKEN_OBJECT_BEGIN;
                ++m_p;
                break;
            case '}':
                t.type = TOKEN_OBJECT_END;
                ++m_p;
                break;
            case '[':
                t.type = TOKEN_ARRAY_BEGIN;
                ++m_p;
                break;
            case ']':
                t.type = TOKEN_ARRAY_END;
                ++m_p;
                break;
            case ',':
                t.type = TOKEN_NEXT_ELEMENT;
                ++m_p;
                break;
            case ':':
                t.type = TOKEN_MEMBER_ASSIGN;
                ++m_p;
                break;
            case '"':
                t.type = TOKEN_STRING;
                ScanString(t);
                t.end = static_cast<size_t>(m_p - m_base);
                // Returns early because ScanString has already set text and length, which the
                // common tail would overwrite with the raw, quoted form.
                return true;
            case 't':
                t.type = TOKEN_BOOLEAN;
                ScanWord("true");
                break;
            case 'f':
                t.type = TOKEN_BOOLEAN;
                ScanWord("false");
                break;
            case 'n':
                t.type = TOKEN_NULL;
                ScanWord("null");
                break;
            default:
                if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9')) {
                    // Takes the longest run of number characters without checking their order, so
                    // 1-2 is one token here and fails later, in ConvertNumber, as a grammatical
                    // error.
                    t.type = TOKEN_NUMBER;
                    while (m_p < m_end && kClasses.number[static_cast<unsigned char>(*m_p)]) ++m_p;
                    break;
                }
                throw ScanException(std::string("Unexpected character in stream: ") + *m_p,
                                    LocationAt(t.begin));
        }
        t.text = start;
        t.length = static_cast<size_t>(m_p - start);
        t.end = static_cast<size_t>(m_p - m_base);
        return true;
    }

    void ScanWord(std::string_view word) {
        for (char expected : word) {
            // Only the word itself is matched: truex yields a token for true, and the next Scan
            // then fails at x.
            if (m_p == m_end || *m_p != expected) {
                throw ScanException("Expected string: " + std::string(word), LocationAt(Offset(m_p)));
            }
            ++m_p;
        }
    }

    // p_ stands on the opening quote.
    void ScanString(Tok& t) {
        ++m_p;
        const char* start = m_p;
        const size_t rest = static_cast<size_t>(m_end - m_p);
        const char* quote = static_cast<const char*>(std::memchr(m_p, '"', rest));
        // The backslash is sought only before the first quote. If there is none, that quote ends
        // the string and the token can point straight into the text. Without a quote the whole
        // rest is searched, so a bad escape in an unterminated string is reported before the
        // missing quote.
        const char* backslash =
            static_cast<const char*>(std::memchr(m_p, '\\', quote != nullptr ? quote - m_p : rest));
        if (backslash == nullptr) {
            if (quote == nullptr) ThrowExpectedQuote();
            t.text = start;
            t.length = static_cast<size_t>(quote - start);
            m_p = quote + 1;
            return;
        }
        // From the first backslash on, the string is rebuilt in m_buffer: each round resolves one
        // escape, then copies the plain run up to the next quote or backslash. An escaped quote is
        // consumed by the switch and so cannot end the string.
        m_buffer.assign(start, backslash);
        m_p = backslash;
        for (;;) {
            // p_ stands on a backslash.
            ++m_p;
            if (m_p == m_end) ThrowExpectedQuote();
            const char c = *m_p++;
            switch (c) {
                case '"':
                    m_buffer.push_back('"');
                    break;
                case '/':
                    m_buffer.push_back('/');
                    break;
                case '\\':
                    m_buffer.push_back('\\');
                    break;
                case 'b':
                    m_buffer.push_back('\b');
                    break;
                case 'f':
                    m_buffer.push_back('\f');
                    break;
                case 'n':
                    m_buffer.push_back('\n');
                    break;
                case 'r':
                    m_buffer.push_back('\r');
                    break;
                case 't':
                    m_buffer.push_back('\t');
                    break;
                case 'u':
                    AppendUtf8(m_buffer, ScanCodePoint());
                    break;
                default:
                    throw ScanException(std::string("Unrecognized escape sequence found in string: \\") + c,
                                        LocationAt(Offset(m_p)));
            }
            const char* run = m_p;
            while (m_p < m_end && *m_p != '"' && *m_p != '\\') ++m_p;
            m_buffer.append(run, m_p);
            if (m_p == m_end) ThrowExpectedQuote();
            if (*m_p == '"') break;
        }
        ++m_p;
        t.text = m_buffer.data();
        t.length = m_buffer.size();
    }

    // After "\u": four hex digits, and for a high surrogate the escaped low surrogate that must follow.
    uint32_t ScanCodePoint() {
        const uint32_t unit = ScanHex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) ThrowUnpairedSurrogate(unit);
        if (unit < 0xD800 || unit > 0xDBFF) return unit;
        // The remaining length is tested first, so that neither character is read past the end.
        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') ThrowUnpairedSurrogate(unit);
        m_p += 2;
        const uint32_t low = ScanHex4();
        if (low < 0xDC00 || low > 0xDFFF) ThrowUnpairedSurrogate(unit);
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    uint32_t ScanHex4() {
        uint32_t unit = 0;
        const char* digits = m_p;
        for (int i = 0; i < 4; ++i) {
            const int v = m_p < m_end ? HexValue(*m_p) : -1;
            if (v < 0) {
                const char* stop = m_p < m_end ? m_p + 1 : m_p;
                throw ScanException(
                    "Unrecognized escape sequence found in string: \\u" + std::string(digits, stop),
                    LocationAt(Offset(stop)));
            }
            unit = unit * 16 + static_cast<uint32_t>(v);
            ++m_p;
        }
        return unit;
    }

    [[noreturn]] void ThrowUnpairedSurrogate(uint32_t unit) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string text = "Unpaired surrogate found in string: \\u";
        for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kHex[(unit >> shift) & 0xF]);
        throw ScanException(text, LocationAt(Offset(m_p)));
    }

    [[noreturn]] void ThrowExpectedQuote() {
        m_p = m_end;
        throw ScanException("Expected string: \"", LocationAt(Offset(m_end)));
    }

    size_t Offset(const char* p) const { return static_cast<size_t>(p - m_base); }

    Location LocationAt(size_t offset) const {
        Location loc;
        size_t lineStart = 0;
        long long line = 0;
        for (size_t i = 0; i < offset; ++i) {
            if (m_base[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        loc.line = static_cast<int>(std::min<long long>(line, INT_MAX));
        loc.column = static_cast<int>(std::min<size_t>(offset - lineStart, INT_MAX));
        loc.offset = static_cast<int>(std::min<size_t>(offset, INT_MAX));
        return loc;
    }

    // ---- parsing ----

    static std::string Text(const Tok& t) { return std::string(t.text, t.length); }

    // Reports a grammatical error, unless the rest of the text holds a lexical one, which wins.
    [[noreturn]] void ParseError(const std::string& message, const Tok& t) {
        const Location begin = LocationAt(t.begin), end = LocationAt(t.end);
        ScanRest();
        throw ParseException(message, begin, end);
    }
    // No scan of the rest is needed here, because a null Peek means that Scan has reached the end
    // without a lexical error. Both locations keep their default values.
    [[noreturn]] void ParseErrorAtEnd(const std::string& message) {
        throw ParseException(message, Location(), Location());
    }

    void ScanRest() {
        // A local token leaves m_cur alone; the loop runs only for the ScanException it may raise.
        Tok t;
        while (Scan(t)) {
        }
    }

    const Tok& Expect(TokenType type) {
        const Tok* t = Peek();
        if (t == nullptr) ParseErrorAtEnd("Unexpected End of token stream");
        if (t->type != type) ParseError("Unexpected token: " + Text(*t), *t);
        Consume();
        return *t;
    }

    // Objects and arrays count together, with the root at depth 1. The test comes before any
    // deeper call and before m_scratch is indexed, so it bounds both the recursion and the index.
    void CheckDepth(int depth, const Tok& t) {
        if (depth > kMaxDepth) {
            ParseError("Nesting deeper than " + std::to_string(kMaxDepth) + " levels at token: " + Text(t),
                       t);
        }
    }

    void ParseObject(Object& object, int depth) {
        CheckDepth(depth, Expect(TOKEN_OBJECT_BEGIN));
        // Members gather in a scratch list kept per depth, so the object's own list is allocated once
        // at its final size instead of growing member by member.
        Object::Members& members = m_scratch[static_cast<size_t>(depth)];
        // The list keeps its capacity from earlier objects at this depth. Nested objects use
        // deeper entries, so this one is left alone while values are parsed.
        members.clear();
        const Tok* t = Peek();
        if (t != nullptr && t->type != TOKEN_OBJECT_END) {
            NameIndex index{&members};
            std::unordered_set<size_t, NameIndex, NameIndex> names(0, index, index);
            for (;;) {
                // This is a copy because later tokens overwrite m_cur, while CheckUnique still
                // needs the name's location after the value is parsed. The name's bytes go into
                // the member at once, since a later string with escapes reuses m_buffer.
                const Tok name = Expect(TOKEN_STRING);
                members.emplace_back();
                members.back().name.assign(name.text, name.length);
                Expect(TOKEN_MEMBER_ASSIGN);
                ParseValue(members.back().element, depth);
                // The check follows the value, so an error inside the value is reported before a
                // duplicate name.
                CheckUnique(members, names, name);
                t = Peek();
                if (t == nullptr || t->type != TOKEN_NEXT_ELEMENT) break;
                Consume();
            }
        }
        Expect(TOKEN_OBJECT_END);
        object.m_members.reserve(members.size());
        for (Object::Member& member : members) object.m_members.push_back(std::move(member));
        members.clear();
    }

    // Hashes and compares member names by index, so the set survives the members' reallocation.
    struct NameIndex {
        const Object::Members* members;
        size_t operator()(size_t i) const { return std::hash<std::string_view>()((*members)[i].name); }
        bool operator()(size_t a, size_t b) const { return (*members)[a].name == (*members)[b].name; }
    };

    void CheckUnique(Object::Members& members, std::unordered_set<size_t, NameIndex, NameIndex>& names,
                     const Tok& nameToken) {
        const size_t last = members.size() - 1;
        const std::string& name = members[last].name;
        bool duplicate = false;
        // The first 16 members are compared one by one. The 17th (last = 16) fills the set with
        // indices 0 to 15 and then adds its own; later members need a single insert each. A
        // refused insert means that the name is taken.
        if (last < kLinearDuplicateCheck) {
            for (size_t i = 0; i < last && !duplicate; ++i) duplicate = members[i].name == name;
        } else {
            if (names.empty()) {
                for (size_t i = 0; i < last; ++i) names.insert(i);
            }
            duplicate = !names.insert(last).second;
        }
        if (duplicate) ParseError("Duplicate object member token: " + name, nameToken);
    }

    void ParseArray(Array& array, int depth) {
        CheckDepth(depth, Expect(TOKEN_ARRAY_BEGIN));
        const Tok* t = Peek();
        // The end of the text enters the loop as well, and ParseValue then reports it. ParseValue
        // also refuses a closing bracket straight after a comma.
        if (t == nullptr || t->type != TOKEN_ARRAY_END) {
            for (;;) {
                ParseValue(array.emplace_back(), depth);
                t = Peek();
                if (t == nullptr || t->type != TOKEN_NEXT_ELEMENT) break;
                Consume();
            }
        }
        Expect(TOKEN_ARRAY_END);
    }

    // `into` holds Null.
    void ParseValue(UnknownElement& into, int depth) {
        const Tok* t = Peek();
        if (t == nullptr) ParseErrorAtEnd("Unexpected end of token stream");
        switch (t->type) {
            case TOKEN_OBJECT_BEGIN:
                ParseObject(into.ConvertTo<Object>(), depth + 1);
                return;
            case TOKEN_ARRAY_BEGIN:
                ParseArray(into.ConvertTo<Array>(), depth + 1);
                return;
            case TOKEN_STRING:
                into = UnknownElement(String(std::string(t->text, t->length)));
                break;
            case TOKEN_NUMBER: {
                double value = 0;
                if (!ConvertNumber(t->text, t->length, value)) {
                    ParseError("Unexpected character in NUMBER token: " + Text(*t), *t);
                }
                into = UnknownElement(Number(value));
                break;
            }
            case TOKEN_BOOLEAN:
                // The scanner has matched true or false in full, so a length of 4 is enough to
                // tell them apart.
                into = UnknownElement(Boolean(t->length == 4));
                break;
            case TOKEN_NULL:
                break;
            default:
                ParseError("Unexpected token: " + Text(*t), *t);
        }
        Consume();
    }

    const char* m_base;
    const char* m_p;
    const char* m_end;
    Tok m_cur{};
    bool m_fetched = false;
    bool m_exists = false;
    std::string m_buffer;  // a string token's text when it held escapes
    // Indexed by depth, which starts at 1. It must not be resized during a parse, because
    // ParseObject holds a reference to its entry across nested calls.
    std::vector<Object::Members> m_scratch = std::vector<Object::Members>(kMaxDepth + 2);
};

void Reader::Read(Object& object, const std::string& text) {
    // Read into a fresh object first: the text may live inside the object being replaced.
    Object parsed;
    try {
        Parser(text).Run(parsed);
    } catch (...) {
        // The old contents are replaced on failure too. An error inside the root object leaves the
        // target empty, as members are stored only after the closing brace; a stray token after
        // the root leaves it fully parsed.
        object = std::move(parsed);
        throw;
    }
    object = std::move(parsed);
}

}  // namespace json
