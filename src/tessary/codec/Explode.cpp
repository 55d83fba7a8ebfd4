// The PKWARE DCL implode decoder, written from the public description of the format.
#include "tessary/codec/Explode.h"

#include <cstring>

#include "tessary/codec/Codecs.h"

namespace Veltrane::Tessary::Codec {

namespace Implode {

// Expands an imploded stream, pulling input through a read callback and pushing output through a
// write callback. The packed length tables are turned once into Huffman tables, with which a
// Decoder reads literals and copies from the bits. Each decoded byte goes into a 4096-byte window
// that is both the history for copies and the output buffer, handed on when full and, for the
// rest, at the end. Errors met deep in the bit reading are thrown as Stop and leave Explode as a
// nonzero status. ExplodeDecompress wraps this for whole buffers and reduces the status to true or
// false.
const uint8_t kLiteralLengths[] = {
    11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
    6,  55,  8,  23, 24, 12, 11,  7,   9,   11,  12,  6,   7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
    38, 7,   9,  8,  25, 11, 8,   11,  9,   12,  8,   12,  5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
    8,  7,   24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
const int kLiteralLengthsSize = sizeof kLiteralLengths;
const uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
const int kLengthLengthsSize = sizeof kLengthLengths;
const uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};
const int kDistanceLengthsSize = sizeof kDistanceLengths;

// The bases are not in order: symbol 0 is length 3 and symbol 1 is length 2. With its 8 extra bits
// symbol 15 spans 264 to 519, and 519 is kEndLength, so the longest real copy is 518 bytes.
const uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// A symbol's number is its position in the expanded list, so the order of the packed bytes
// matters. Byte 0x23 adds 2 + 1 = 3 symbols of length 3. Answers -1 as soon as a symbol would not
// fit the capacity.
int ExpandLengths(const uint8_t* packed, int packedSize, uint8_t* lengths, int capacity) {
    int symbols = 0;
    for (int i = 0; i < packedSize; ++i) {
        const int repeat = (packed[i] >> 4) + 1;
        const uint8_t length = packed[i] & 15;
        for (int r = 0; r < repeat; ++r) {
            if (symbols >= capacity) return -1;
            lengths[symbols++] = length;
        }
    }
    return symbols;
}

}  // namespace Implode

namespace {

// Canonical Huffman decoding table: symbols ordered by code length, then by symbol.
struct Huffman {
    int16_t count[Implode::kMaxBits + 1];
    int16_t symbol[256];
};

// A counting sort: offsets[len] is the next free slot for codes of that length. Lengths 2, 1, 2
// for symbols 0 to 2 give offsets 0 and 1 and the symbol order 1, 0, 2. A length indexes count
// directly, so it must not exceed kMaxBits; length 0 means the symbol has no code.
void Build(Huffman& table, const uint8_t* packed, int packedSize) {
    uint8_t lengths[256];
    const int symbols = Implode::ExpandLengths(packed, packedSize, lengths, 256);
    std::memset(table.count, 0, sizeof table.count);
    for (int s = 0; s < symbols; ++s) ++table.count[lengths[s]];
    // One entry more than count, because the last round of the loop below writes offsets[kMaxBits
    // + 1].
    int16_t offsets[Implode::kMaxBits + 2];
    offsets[1] = 0;
    for (int len = 1; len <= Implode::kMaxBits; ++len) {
        offsets[len + 1] = static_cast<int16_t>(offsets[len] + table.count[len]);
    }
    for (int s = 0; s < symbols; ++s) {
        if (lengths[s] != 0) table.symbol[offsets[lengths[s]]++] = static_cast<int16_t>(s);
    }
}

struct Tables {
    Huffman literal;
    Huffman length;
    Huffman distance;
    Tables() {
        Build(literal, Implode::kLiteralLengths, Implode::kLiteralLengthsSize);
        Build(length, Implode::kLengthLengths, Implode::kLengthLengthsSize);
        Build(distance, Implode::kDistanceLengths, Implode::kDistanceLengthsSize);
    }
};

const Tables& GetTables() {
    // Built on the first call and only read afterwards; C++ initializes a local static once even
    // when several threads arrive together.
    static const Tables tables;
    return tables;
}

// Ends the decoding with a status code.
struct Stop {
    // 1 is a refused write, 2 is input that ran out, -9 is a code that matches no symbol. Decode
    // returns -1, -2 and -3 itself, for a bad header or distance.
    int code;
};

// One object decodes one stream: nothing resets the bit buffer, window or totals, so Run can be
// used once. Input and output are held by reference and must outlive the object.
class Decoder {
public:
    Decoder(const ExplodeInput& input, const ExplodeOutput& output) : m_input(input), m_output(output) {}

    int Run() {
        try {
            return Decode();
        } catch (const Stop& stop) {
            return stop.code;
        }
    }

private:
    int Decode() {
        const int coded = static_cast<int>(Bits(8));
        if (coded > 1) return -1;
        const int dictionary = static_cast<int>(Bits(8));
        if (dictionary < 4 || dictionary > 6) return -2;
        const Tables& tables = GetTables();
        for (;;) {
            if (Bits(1)) {
                const int symbol = DecodeSymbol(tables.length);
                const int length =
                    Implode::kLengthBase[symbol] + static_cast<int>(Bits(Implode::kLengthExtra[symbol]));
                if (length == Implode::kEndLength) break;
                // A two-byte copy takes 2 low distance bits whatever the dictionary says. Distance
                // symbol 5 then covers distances 21 to 24, against 321 to 384 with 6 low bits.
                const int lowBits = length == 2 ? 2 : dictionary;
                const uint32_t distance =
                    (static_cast<uint32_t>(DecodeSymbol(tables.distance)) << lowBits) + Bits(lowBits) + 1;
                // The window starts uninitialized, so a distance reaching back before the first
                // output byte has to stop here. The test uses the total rather than the window
                // fill, because older bytes stay readable after the window wraps.
                if (distance > m_total) return -3;
                // The copy goes byte by byte because it may read what it has just written:
                // distance 1 with length 5 repeats the last byte five times.
                for (int i = 0; i < length; ++i) {
                    // Adding the window size first keeps the unsigned subtraction from going below
                    // zero: fill 2 and distance 5 give position 4093.
                    const uint32_t from =
                        (m_windowFill + Implode::kWindowSize - distance) % Implode::kWindowSize;
                    Put(m_window[from]);
                }
            } else {
                Put(static_cast<uint8_t>(coded ? DecodeSymbol(tables.literal) : static_cast<int>(Bits(8))));
            }
        }
        Flush();
        return 0;
    }

    void Put(uint8_t value) {
        m_window[m_windowFill++] = value;
        ++m_total;
        // Flush needs the full fill value to work out what is pending and to reset m_flushed, so
        // the fill goes back to 0 only after it. The bytes themselves stay in place for later
        // copies.
        if (m_windowFill == Implode::kWindowSize) {
            Flush();
            m_windowFill = 0;
        }
    }

    void Flush() {
        const uint32_t pending = m_windowFill - m_flushed;
        if (pending != 0 && !m_output.write(m_output.context, m_window + m_flushed, pending)) throw Stop{1};
        m_flushed = m_windowFill == Implode::kWindowSize ? 0 : m_windowFill;
    }

    uint32_t NextByte() {
        if (m_at == m_size) {
            // Each hand-over is new input; an exhausted source answers 0 bytes.
            m_size = m_input.read(m_input.context, &m_data);
            m_at = 0;
            if (m_size == 0 || m_data == nullptr) throw Stop{2};
        }
        return m_data[m_at++];
    }

    // Takes the low bits of each byte first. Callers ask for 0 to 8 bits, so the buffer never
    // holds more than 15. Asking for 0 reads nothing and gives 0, as length symbols without extra
    // bits need.
    uint32_t Bits(int need) {
        while (m_bitCount < need) {
            m_bitBuffer |= NextByte() << m_bitCount;
            m_bitCount += 8;
        }
        const uint32_t value = m_bitBuffer & ((1u << need) - 1);
        m_bitBuffer >>= need;
        m_bitCount -= need;
        return value;
    }

    // Codes are stored bit-inverted, first bit first.
    int DecodeSymbol(const Huffman& table) {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int len = 1; len <= Implode::kMaxBits; ++len) {
            code |= static_cast<int>(Bits(1) ^ 1);
            const int count = table.count[len];
            if (code - count < first) return table.symbol[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        throw Stop{-9};
    }

    const ExplodeInput& m_input;
    const ExplodeOutput& m_output;
    const uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_at = 0;
    uint32_t m_bitBuffer = 0;
    int m_bitCount = 0;
    uint8_t m_window[Implode::kWindowSize];
    uint32_t m_windowFill = 0;
    uint32_t m_flushed = 0;
    uint64_t m_total = 0;
};

struct BufferSource {
    const uint8_t* data;
    uint32_t size;
    bool handedOver;
};

struct BufferSink {
    uint8_t* out;
    uint32_t capacity;
    uint32_t written;
};

}  // namespace

int Explode(const ExplodeInput& input, const ExplodeOutput& output) {
    Decoder decoder(input, output);
    return decoder.Run();
}

// On failure *outSize is left alone, though full windows may already be in out. Output is written
// while input is still being read, so the two buffers must not overlap.
bool ExplodeDecompress(uint8_t* out, uint32_t capacity, uint32_t* outSize, const uint8_t* in,
                       uint32_t inSize) {
    // The whole input is handed over once; asking again means the stream ran past its end.
    BufferSource source{in, inSize, false};
    BufferSink sink{out, capacity, 0};
    const ExplodeInput input{[](void* context, const uint8_t** data) -> uint32_t {
                                 auto* s = static_cast<BufferSource*>(context);
                                 if (s->handedOver) return 0;
                                 s->handedOver = true;
                                 *data = s->data;
                                 return s->size;
                             },
                             &source};
    const ExplodeOutput output{[](void* context, const uint8_t* data, uint32_t size) -> bool {
                                   auto* s = static_cast<BufferSink*>(context);
                                   // written never exceeds capacity, so this subtraction cannot
                                   // wrap, while written + size could.
                                   if (size > s->capacity - s->written) return false;
                                   std::memcpy(s->out + s->written, data, size);
                                   s->written += size;
                                   return true;
                               },
                               &sink};
    if (Explode(input, output) != 0) return false;
    *outSize = sink.written;
    return true;
}

}  // namespace Veltrane::Tessary::Codec
