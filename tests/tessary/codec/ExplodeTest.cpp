// The implode decoder over hand-built streams: literal modes, dictionary sizes, matches, end and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/codec/Codecs.h"
#include "tessary/codec/Explode.h"

namespace {

namespace Implode = Veltrane::Tessary::Codec::Implode;

// Canonical codes in the decoder's order: by length, then symbol.
struct CodeTable {
    std::vector<uint32_t> code;
    std::vector<uint8_t> length;
    CodeTable(const uint8_t* packed, int size) {
        // 256 is the largest alphabet, that of the literals. The vector is then cut to the number
        // of symbols the packed table really describes.
        length.resize(256);
        const int symbols = Implode::ExpandLengths(packed, size, length.data(), 256);
        length.resize(static_cast<size_t>(symbols));
        code.assign(length.size(), 0);
        uint32_t first = 0;
        // Codes of one length are consecutive in symbol order, and the first code of the next
        // length is the following free one with a zero bit appended. Lengths 1, 2, 2 give the
        // codes 0, 10 and 11: after length 1 the next free code is 1, and doubled it becomes 2.
        for (int len = 1; len <= Implode::kMaxBits; ++len) {
            uint32_t next = first;
            for (size_t s = 0; s < length.size(); ++s) {
                if (length[s] == len) code[s] = next++;
            }
            first = next << 1;
        }
    }
};

// Builds a compressed stream bit by bit, the reverse of what the decoder does. Tokens are appended
// in output order, then End() and a single Finish(). The writer keeps no decoded text, so a test
// can also write a match that reaches too far back.
class StreamWriter {
public:
    StreamWriter(int literalMode, int dictionaryBits) : m_dictionary(dictionaryBits) {
        // The two header bytes are stored as given, outside the bit stream.
        m_bytes = {static_cast<uint8_t>(literalMode), static_cast<uint8_t>(dictionaryBits)};
        m_coded = literalMode == 1;
    }
    void Bits(uint32_t value, int count) {
        // Plain values go lowest bit first: Bits(6, 3) writes 0, 1, 1.
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    // Codes go first bit first, inverted.
    void Code(const CodeTable& table, size_t symbol) {
        // Unlike plain values, codes start with their highest bit. The two-bit code 10 is written
        // as 0, then 1.
        for (int i = table.length[symbol] - 1; i >= 0; --i) Bit(((table.code[symbol] >> i) & 1) ^ 1);
    }
    void Literal(uint8_t value) {
        // The bit in front of each token tells the kinds apart: 0 for a literal, 1 for a length.
        Bit(0);
        if (m_coded) {
            Code(Literals(), value);
        } else {
            Bits(value, 8);
        }
    }
    void Length(int length) {
        Bit(1);
        // Search downwards for the last symbol whose base does not exceed the length. Symbols 0
        // and 1 are out of size order, 0 standing for length 3 and 1 for length 2, so these two
        // lengths are set explicitly below.
        int symbol = 15;
        while (Implode::kLengthBase[symbol] > length || (symbol == 0 && length == 2)) --symbol;
        if (length == 2) symbol = 1;
        if (length == 3) symbol = 0;
        Code(Lengths(), static_cast<size_t>(symbol));
        // What the base does not cover follows as plain bits, as many as the table gives for this
        // symbol.
        Bits(static_cast<uint32_t>(length - Implode::kLengthBase[symbol]), Implode::kLengthExtra[symbol]);
    }
    void Match(int length, uint32_t distance) {
        Length(length);
        // Distances are stored less one. The upper part is a coded symbol and the lower part plain
        // bits: 206 with 6 dictionary bits becomes 205, which is symbol 3 and low bits 13. The
        // symbol must stay below 64, so a match of length 2, with just 2 low bits, reaches back at
        // most 256 bytes.
        const uint32_t d = distance - 1;
        const int low = length == 2 ? 2 : m_dictionary;
        Code(Distances(), d >> low);
        Bits(d & ((1u << low) - 1), low);
    }
    // The end marker is a length with no distance after it, hence Length() and not Match().
    void End() { Length(Implode::kEndLength); }
    std::vector<uint8_t> Finish() {
        // A partly filled last byte is padded with zero bits. It is not cleared afterwards, so a
        // second call would append it again.
        if (m_fill != 0) m_bytes.push_back(m_current);
        return m_bytes;
    }

private:
    static const CodeTable& Literals() {
        // Built at the first use and shared by all writers, as the table is the same for each of
        // them.
        static const CodeTable t(Implode::kLiteralLengths, Implode::kLiteralLengthsSize);
        return t;
    }
    static const CodeTable& Lengths() {
        static const CodeTable t(Implode::kLengthLengths, Implode::kLengthLengthsSize);
        return t;
    }
    static const CodeTable& Distances() {
        static const CodeTable t(Implode::kDistanceLengths, Implode::kDistanceLengthsSize);
        return t;
    }
    void Bit(uint32_t bit) {
        // Bits fill a byte from its lowest position upwards; the eighth one pushes it out.
        m_current = static_cast<uint8_t>(m_current | (bit << m_fill));
        if (++m_fill == 8) {
            m_bytes.push_back(m_current);
            m_current = 0;
            m_fill = 0;
        }
    }
    std::vector<uint8_t> m_bytes;
    uint8_t m_current = 0;
    int m_fill = 0;
    int m_dictionary;
    bool m_coded;
};

// Goes through the one-call wrapper, which tells just success or failure. Failure becomes -100, a
// value that none of the codes tested through Status() uses, and leaves the output empty.
int Decode(const std::vector<uint8_t>& stream, std::vector<uint8_t>* out, uint32_t capacity) {
    out->assign(capacity, 0);
    uint32_t size = 0;
    const bool ok = Veltrane::Tessary::Codec::ExplodeDecompress(out->data(), capacity, &size, stream.data(),
                                                                static_cast<uint32_t>(stream.size()));
    out->resize(ok ? size : 0);
    return ok ? 0 : -100;
}

// Uses the callback interface instead, because that one returns the decoder's own result code.
int Status(const std::vector<uint8_t>& stream, uint32_t capacity) {
    struct Source {
        const std::vector<uint8_t>* bytes;
        bool given;
    } source{&stream, false};
    struct Sink {
        uint32_t capacity;
        uint32_t written;
    } sink{capacity, 0};
    const Veltrane::Tessary::Codec::ExplodeInput input{[](void* c, const uint8_t** data) -> uint32_t {
                                                           auto* s = static_cast<Source*>(c);
                                                           // The whole stream is handed over in the first call.
                                                           // Later calls return 0, which means the end of the
                                                           // input.
                                                           if (s->given) return 0;
                                                           s->given = true;
                                                           *data = s->bytes->data();
                                                           return static_cast<uint32_t>(s->bytes->size());
                                                       },
                                                       &source};
    const Veltrane::Tessary::Codec::ExplodeOutput output{[](void* c, const uint8_t*, uint32_t size) -> bool {
                                                             auto* s = static_cast<Sink*>(c);
                                                             // written never exceeds capacity, so the subtraction
                                                             // cannot wrap, whereas adding size to written could.
                                                             if (size > s->capacity - s->written)
                                                                 return false;
                                                             s->written += size;
                                                             return true;
                                                         },
                                                         &sink};
    return Veltrane::Tessary::Codec::Explode(input, output);
}

TEST(Explode, StandardTablesAreCompletePrefixCodes) {
    for (const auto& [packed, size, symbols] :
         {std::tuple<const uint8_t*, int, int>{Implode::kLiteralLengths, Implode::kLiteralLengthsSize, 256},
          std::tuple<const uint8_t*, int, int>{Implode::kLengthLengths, Implode::kLengthLengthsSize, 16},
          std::tuple<const uint8_t*, int, int>{Implode::kDistanceLengths, Implode::kDistanceLengthsSize,
                                               64}}) {
        uint8_t lengths[256];
        ASSERT_EQ(Implode::ExpandLengths(packed, size, lengths, 256), symbols);
        double kraft = 0;
        // A code of length n takes up 1/2^n of all bit patterns, so lengths 1, 2, 2 sum to 0.5 +
        // 0.25 + 0.25 = 1. A smaller sum would leave patterns without a symbol, a larger one
        // cannot be a prefix code. Powers of two add without rounding here.
        for (int s = 0; s < symbols; ++s) kraft += 1.0 / static_cast<double>(1u << lengths[s]);
        EXPECT_DOUBLE_EQ(kraft, 1.0);
    }
}

TEST(Explode, LiteralModesDictionarySizesAndMatches) {
    const std::string text = "Veltrane Setup Veltrane Setup!";
    for (const int mode : {0, 1}) {
        // Distance 15 is stored as 14, which fits into 4 bits, so the distance symbol is 0 for all
        // three sizes. What differs is the number of plain bits after it, and reading a wrong
        // number would garble the '!' and the end marker.
        for (const int dictionary : {4, 5, 6}) {
            StreamWriter w(mode, dictionary);
            for (const char c : std::string("Veltrane Setup ")) w.Literal(static_cast<uint8_t>(c));
            w.Match(14, 15);  // "Veltrane Setup"
            w.Literal('!');
            w.End();
            std::vector<uint8_t> out;
            ASSERT_EQ(Decode(w.Finish(), &out, 64), 0) << mode << " " << dictionary;
            EXPECT_EQ(std::string(out.begin(), out.end()), text);
        }
    }
}

TEST(Explode, LengthTwoUsesTwoLowDistanceBitsAndFarMatchesUseTheDictionary) {
    StreamWriter w(0, 6);
    for (const char c : std::string("abcd")) w.Literal(static_cast<uint8_t>(c));
    // Stored as distance 2 in two plain bits although the dictionary has 6. A decoder that took 6
    // bits would lose its place in the stream.
    w.Match(2, 3);  // "bc"
    std::string expected = "abcdbc";
    for (int i = 0; i < 200; ++i) {
        w.Literal(static_cast<uint8_t>('A' + i % 26));
        expected += static_cast<char>('A' + i % 26);
    }
    // 4 + 2 + 200 = 206 bytes are out by now, so the match begins at the very first byte. Being
    // 300 long, it takes its last 94 bytes from what it has just written.
    w.Match(300, 206);  // overlapping copy from far back
    // Appending one byte at a time repeats the overlap the same way, since the source index moves
    // along with the size.
    for (int i = 0; i < 300; ++i) expected += expected[expected.size() - 206];
    w.End();
    std::vector<uint8_t> out;
    ASSERT_EQ(Decode(w.Finish(), &out, 8192), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

TEST(Explode, ErrorCodes) {
    // The first byte allows literal modes 0 and 1, the second 4 to 6 dictionary bits; each of
    // these two streams breaks one rule.
    EXPECT_EQ(Status({2, 4, 0}, 100), -1);
    EXPECT_EQ(Status({0, 7, 0}, 100), -2);
    StreamWriter far(0, 4);
    far.Literal('x');
    // One byte has been written, so a distance of 5 points before the start of the output.
    far.Match(3, 5);
    far.End();
    EXPECT_EQ(Status(far.Finish(), 100), -3);
    StreamWriter truncated(0, 4);
    // Ten literals without an end marker: the decoder asks for more input and gets none.
    for (int i = 0; i < 10; ++i) truncated.Literal('t');
    std::vector<uint8_t> bytes = truncated.Finish();
    EXPECT_EQ(Status(bytes, 100), 2);
    StreamWriter longer(0, 4);
    // Complete, but 50 bytes do not fit into 10, so the output callback refuses them.
    for (int i = 0; i < 50; ++i) longer.Literal('o');
    longer.End();
    EXPECT_EQ(Status(longer.Finish(), 10), 1);
    std::vector<uint8_t> out;
    EXPECT_NE(Decode(bytes, &out, 100), 0);
}

}  // namespace
