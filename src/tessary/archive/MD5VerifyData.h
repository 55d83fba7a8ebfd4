// The per-chunk MD5 layer (0x4000): every raw chunk of an archived file's stored bytes is checked against
// the 16-byte digests stored right after them, and a chunk that fails goes to the error handler for repair.
#pragma once

#include <cstdint>
#include <vector>

#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace System_Tessary {

// The state of one verifier object; offsets are relative to the file's stored bytes.
class MD5VerifyData {
public:
    // How a read relates to the chunks (the class number in the failure text).
    enum RequestClass : int32_t { REQUEST_WHOLE = 0, REQUEST_SINGLE_CHUNK = 1, REQUEST_SPANNING = 2 };

    MD5VerifyData(IOFileObject* file, uint32_t chunkSize, uint64_t dataSize, bool zeroDigestAccepted);

    // Checks one chunk in `data` (`length` bytes), asking the error handler up to three times.
    [[nodiscard]] bool ValidateBlock(uint8_t* data, uint32_t index, uint32_t length, bool* repaired);
    // Reads [offset, offset + length) of the stored bytes into `buffer`, every touched chunk checked whole.
    [[nodiscard]] bool ValidateRead(uint64_t offset, uint8_t* buffer, uint32_t length);
    // Writes stored bytes and keeps the digests of the chunks they touch.
    [[nodiscard]] bool Write(uint64_t offset, const uint8_t* buffer, uint32_t length);
    // Writes the digest table at the written end (files being written only).
    [[nodiscard]] bool FinishWriting();
    // Widens [offset, offset + length) to whole chunks, the last one capped at the data size.
    void WidenToChunks(uint64_t* offset, uint64_t* length) const;

    void SetBase(uint64_t base) { m_base = base; }
    uint64_t Base() const { return m_base; }
    uint64_t ChunkCount() const { return m_chunkCount; }
    bool DigestsLoaded() const { return m_digestsLoaded; }

private:
    uint32_t ChunkLength(uint64_t index) const;
    [[nodiscard]] bool ReadRaw(uint8_t* out, uint64_t offset, uint32_t length);
    [[nodiscard]] bool WriteRaw(const uint8_t* data, uint64_t offset, uint32_t length);
    [[nodiscard]] bool LoadDigests(RequestClass requestClass, uint64_t offset);
    void Grow(uint64_t end);
    void SetDigest(uint64_t index, const uint8_t* data, uint32_t length);
    [[nodiscard]] bool MergeIntoChunk(uint64_t index, uint64_t offset, const uint8_t* buffer, uint64_t end);
    [[nodiscard]] bool Fail(RequestClass requestClass, uint64_t offset);

    IOFileObject* m_file;
    std::vector<uint8_t> m_digests;  // 16 bytes per chunk
    std::vector<uint8_t> m_scratch;  // one or two chunks
    uint32_t m_chunkSize;
    uint64_t m_dataSize;
    uint64_t m_chunkCount;
    uint64_t m_base = 0;
    bool m_zeroDigestAccepted;
    bool m_digestsLoaded = false;
    uint64_t m_writtenEnd = 0;
};

// The layer table of mask 0x4000.
const IOLayerTable& GetMD5VerifyDataLayer();

// Puts a verifier below the file's handler, so that its stored-byte reads are checked chunk by chunk.
[[nodiscard]] bool AttachMD5Verifier(const Veltrane::Tessary::HZFILERecord& file, uint32_t rawChunkSize,
                                     uint32_t openFlags);
void SetMD5VerifierBase(void* state, uint64_t base);

}  // namespace System_Tessary
