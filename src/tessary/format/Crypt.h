// Name hashes and the table cipher of the archive format. They only scramble: no secrecy, no integrity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrane::Tessary {

enum HashType : uint32_t {
    HASH_TABLE_OFFSET = 0,  // home slot in the hash table
    HASH_NAME_A = 1,
    HASH_NAME_B = 2,
    HASH_FILE_KEY = 3,  // from the bare file name
};

// The fixed 5 x 256 table: rows 0-3 for HashString types 0-3, row 4 for the table cipher.
const uint32_t* GetCryptTable();

// ASCII a-z upper-cased and "/" read as "\" before mixing.
uint32_t HashString(const char* name, uint32_t type);
// Type 1 in the low half, type 2 in the high half.
uint64_t GetNameHash64(const char* name);
// Type 3 of the text after the last separator.
uint32_t GetFileKey(const char* name);
// Lookup3Hash64 of the name lower-cased (ASCII A-Z) with "/" read as "\", at most 259 bytes.
uint64_t GetHetHash(const char* name);

// Whole 32-bit words in place (byteCount / 4 of them); trailing bytes are untouched.
void EncryptBlock(void* data, size_t byteCount, uint32_t key);
void DecryptBlock(void* data, size_t byteCount, uint32_t key);

// The two table keys: the hash-table key (classic hash table, HET) and the block-table key (block table,
// BET).
uint32_t GetHashTableKey();
uint32_t GetBlockTableKey();

}  // namespace Veltrane::Tessary
