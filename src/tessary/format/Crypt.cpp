// The crypt table, the name hashes and the word cipher, all fixed by the format.
#include "tessary/format/Crypt.h"

#include <cstring>

#include "foundation/hash/Hash.h"
#include "tessary/format/ByteOrder.h"

namespace Veltrane::Tessary {

namespace {

// Turns names into hashes and keys, and scrambles 32-bit words in place with a running key. Names
// are normalised byte by byte and mixed with one table row per hash type; the block cipher uses
// the fifth row. HashString feeds the 64-bit name hash, the file key and the two table keys, while
// GetHetHash goes its own way through Lookup3Hash64. The table and both table keys are built on
// first use and then kept.
struct CryptTable {
    uint32_t words[5 * 256];
    CryptTable() {
        // splitmix64 from a fixed seed: any fixed table serves, as long as every component uses this one.
        uint64_t state = 0x56454C5452414E45ull;
        for (uint32_t& word : words) {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            word = static_cast<uint32_t>(z >> 16);
        }
    }
};

inline uint32_t Rotl(uint32_t value, int bits) {
    return value << bits | value >> (32 - bits);
}

inline uint8_t Normalise(uint8_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

}  // namespace

const uint32_t* GetCryptTable() {
    static const CryptTable table;
    return table.words;
}

uint32_t HashString(const char* name, uint32_t type) {
    // The & 3 keeps the row inside the first 1024 words, so the cipher's row is out of reach here;
    // type 2 starts at word 512.
    const uint32_t* row = GetCryptTable() + 256 * (type & 3);
    uint32_t h = 0x7F4A7C15u ^ (type * 0x85EBCA6Bu);
    uint32_t x = 0x6C8E9CF5u;
    for (const auto* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
        const uint8_t c = Normalise(*p);
        h = Rotl(h ^ row[(c + (h >> 24)) & 0xFF], 5) * 0x01000193u + x;
        x = x * 33u + c + (h >> 7);
    }
    return h ^ x;
}

uint64_t GetNameHash64(const char* name) {
    return static_cast<uint64_t>(HashString(name, HASH_NAME_A)) |
           static_cast<uint64_t>(HashString(name, HASH_NAME_B)) << 32;
}

uint32_t GetFileKey(const char* name) {
    // Stays at the name itself when there is no separator; a trailing one leaves an empty string
    // to hash.
    const char* bare = name;
    for (const char* p = name; *p != 0; ++p) {
        if (*p == '\\' || *p == '/') bare = p + 1;
    }
    return HashString(bare, HASH_FILE_KEY);
}

uint64_t GetHetHash(const char* name) {
    // Longer names are cut at 259 bytes, so two that differ only after that hash alike.
    char lowered[259];
    size_t length = 0;
    for (; name[length] != 0 && length < sizeof lowered; ++length) {
        char c = name[length];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
        lowered[length] = c;
    }
    return Veltrane::Hash::Lookup3Hash64(lowered, length);
}

void EncryptBlock(void* data, size_t byteCount, uint32_t key) {
    const uint32_t* row = GetCryptTable() + 4 * 256;
    auto* bytes = static_cast<uint8_t*>(data);
    uint32_t k = key;
    uint32_t s = 0x4F1BBCDCu;
    for (size_t i = 0; i + 4 <= byteCount; i += 4) {
        s += row[k & 0xFF];
        const uint32_t plain = ReadU32(bytes + i);
        WriteU32(bytes + i, plain ^ (k + s));
        // The next key depends on the plain word, so a word can be deciphered only after those
        // before it; DecryptBlock must repeat this step exactly.
        k = (Rotl(k, 7) ^ (plain + 0x2545F491u)) + s;
    }
}

void DecryptBlock(void* data, size_t byteCount, uint32_t key) {
    const uint32_t* row = GetCryptTable() + 4 * 256;
    auto* bytes = static_cast<uint8_t*>(data);
    uint32_t k = key;
    uint32_t s = 0x4F1BBCDCu;
    for (size_t i = 0; i + 4 <= byteCount; i += 4) {
        s += row[k & 0xFF];
        // Recovers the plain word first, since the key step below needs it, not the stored one.
        const uint32_t plain = ReadU32(bytes + i) ^ (k + s);
        WriteU32(bytes + i, plain);
        k = (Rotl(k, 7) ^ (plain + 0x2545F491u)) + s;
    }
}

uint32_t GetHashTableKey() {
    static const uint32_t key = HashString("(hash table)", HASH_FILE_KEY);
    return key;
}

uint32_t GetBlockTableKey() {
    static const uint32_t key = HashString("(block table)", HASH_FILE_KEY);
    return key;
}

}  // namespace Veltrane::Tessary
