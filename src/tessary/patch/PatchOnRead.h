// Delta files: the metadata layer (0x200) reads the 28-byte header at the start of a file's stored bytes
// and reopens a delta with the patch-on-read layer (0x400), which applies the chain of patches from the
// oldest whole version to this one and serves reads from the result.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/hash/Md5.h"
#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace System_Tessary {

constexpr uint32_t kDeltaHeaderSize = 28;
constexpr uint32_t kDeltaKind = 0x80000000u;
// Archive (or open) flag: delta files are handed out raw, as their patch bytes.
constexpr uint32_t kArchiveRawDeltas = 0x2000;

// Opens the file of the same name with the given MD5 in the archives after `foundIn`.
using OpenDeltaSourceHook = bool (*)(Veltrane::Tessary::ArchiveHandle foundIn, const char* name,
                                     const uint8_t md5[16], Veltrane::Tessary::HZFILERecord* out);
// Repairs an open file once (the file calls' repair).
using RepairDeltaFileHook = bool (*)(Veltrane::Tessary::HZFILERecord* file);

// Registers both layers with the IO stack and the file calls they need.
void InstallPatchOnRead(OpenDeltaSourceHook openSource, RepairDeltaFileHook repair);

// Reads the metadata of a file whose stack has the metadata layer and, for a delta, reopens it through the
// patch-on-read layer; true at once for other stacks.
[[nodiscard]] bool ReadAndInitializeMetadata(IOFileObject* file);

// The source and target MD5 of an open delta file's patch; false for other files or a patch without them.
[[nodiscard]] bool GetDeltaDigests(const Veltrane::Tessary::HZFILERecord& file, uint8_t source[16],
                                   uint8_t target[16]);

// The state of one open delta file.
class DeltaData {
public:
    DeltaData(IOFileObject* file, const IOLayerTable* layer);

    // Takes the header: the stored bytes move past it and the file's size becomes the patch's.
    [[nodiscard]] bool AdjustHandleBlockEntry(const uint8_t* header);
    // Finds the source MD5 and target MD5 in the patch and opens the source; with `recursion` the sources'
    // own metadata down to the oldest whole version.
    [[nodiscard]] bool PrepareChain(bool recursion);
    [[nodiscard]] bool Read(uint8_t* buffer, uint64_t offset, uint32_t* length);
    // The patch's source and target MD5.
    [[nodiscard]] bool Digests(uint8_t source[16], uint8_t target[16]);
    [[nodiscard]] bool Write(IOStackOperation* op);
    [[nodiscard]] bool FinishWriting();

    uint32_t DeltaSize() const { return m_deltaSize; }
    uint64_t TargetSize() const { return m_targetSize; }
    bool IsWriter() const { return m_writer; }
    void SetWriter() { m_writer = true; }

private:
    [[nodiscard]] bool ReadLower(uint8_t* out, uint64_t offset, uint32_t length);
    [[nodiscard]] bool FindDigests();
    [[nodiscard]] bool OpenSrcFile();
    [[nodiscard]] bool PatchIntoBuffer(uint8_t* output);
    [[nodiscard]] bool ReadSource(std::vector<uint8_t>* out);
    [[nodiscard]] bool ReadPatch(std::vector<uint8_t>* out);
    [[nodiscard]] bool PatchLevel(const std::vector<uint8_t>& source, uint8_t* output);
    // The delta state of this file's source, when the source is itself an opened delta.
    DeltaData* SourceDelta() const;

    IOFileObject* m_file;
    const IOLayerTable* m_layer;  // this layer in the file's stack
    uint32_t m_deltaSize = 0;
    uint64_t m_targetSize = 0;
    std::vector<uint8_t> m_applied;
    bool m_appliedReady = false;
    Veltrane::Tessary::HZFILERecord m_source;
    uint8_t m_sourceMD5[16] = {};
    uint8_t m_targetMD5[16] = {};
    uint8_t m_patchMD5[16] = {};
    bool m_digestsKnown = false;
    // Writing.
    bool m_writer = false;
    bool m_writeStarted = false;
    uint64_t m_headerPosition = 0;
    uint64_t m_written = 0;
    Veltrane::Hash::MD5Context m_writtenMD5{};  // of the patch bytes written
};

}  // namespace System_Tessary
