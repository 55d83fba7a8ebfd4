// Whether the stored bytes behind an archived file, or a logical range of it, are on disk yet: a streamed
// archive's file is local only when its stored bytes and the per-chunk digests that protect them are, and a
// patched file only when every file of its patch chain is.
#pragma once

#include <cstdint>

#include "tessary/archive/Archive.h"
#include "tessary/io/IOFileObject.h"

namespace Veltrane::Streaming {

// Answers of the chain test.
constexpr int32_t LOCALITY_LOCAL = 1;
constexpr int32_t LOCALITY_NOT_LOCAL = 0;
constexpr int32_t LOCALITY_NOT_FOUND = -1;

// A file's entry as a lookup in the archive library found it.
struct EntryRecord {
    Tessary::ArchiveHandle handle = 0;
    Veltrane::File::StreamRecord* baseStream = nullptr;  // the archive's container
    uint64_t baseOffset = 0;                             // the archive's place in its container
    uint32_t rawChunkSize = 0;
    Tessary::FileBlockEntry entry{};
};

[[nodiscard]] bool FindEntryInfo(Tessary::ArchiveHandle handle, const char* name,
                                 const uint8_t expectedMD5[16], uint32_t lookupFlags, EntryRecord* out);
// `size` plus the per-chunk digest bytes that cover it in the archive.
uint64_t StoredSizeWithDigests(Tessary::ArchiveHandle handle, uint64_t size);

// The logical range of one file mapped to stored ranges and asked of the stream, step by step.
class LocalityHelper {
public:
    // What the helper needs of the file.
    class Source {
    public:
        virtual ~Source() = default;
        [[nodiscard]] virtual bool MapToStored(int64_t* offset, int64_t* length) = 0;
        virtual const char* Name() = 0;
        virtual Tessary::ArchiveHandle SourceArchiveHandle() = 0;
        virtual const Tessary::FileBlockEntry& Entry() = 0;
        [[nodiscard]] virtual bool EntryInfo(EntryRecord* out) = 0;
        virtual Veltrane::File::StreamRecord* ArchiveBaseStream() = 0;
        virtual Veltrane::File::StreamRecord* FileBaseStream() = 0;
    };
    // Over an open archived file.
    class HZFileSource : public Source {
    public:
        explicit HZFileSource(const Tessary::HZFILERecord& file) : m_file(file) {}
        bool MapToStored(int64_t* offset, int64_t* length) override;
        const char* Name() override;
        Tessary::ArchiveHandle SourceArchiveHandle() override;
        const Tessary::FileBlockEntry& Entry() override;
        bool EntryInfo(EntryRecord* out) override;
        Veltrane::File::StreamRecord* ArchiveBaseStream() override;
        Veltrane::File::StreamRecord* FileBaseStream() override;

    private:
        const Tessary::HZFILERecord& m_file;
    };

    LocalityHelper(Source& source, uint64_t offset, uint64_t length)
        : m_source(source), m_offset(offset), m_length(length) {}
    virtual ~LocalityHelper() = default;
    virtual bool WholeFileTest() = 0;
    virtual bool WholeRangeTest() = 0;
    virtual bool EmptyRangeAnswer() = 0;
    virtual bool FailedMappingAnswer() = 0;
    virtual bool SpanTest(uint64_t storedOffset, uint64_t storedLength) = 0;
    bool Run();

protected:
    Source& m_source;
    uint64_t m_offset;
    uint64_t m_length;
};

class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool WholeFileTest() override;
    bool WholeRangeTest() override;
    bool EmptyRangeAnswer() override { return true; }
    bool FailedMappingAnswer() override { return false; }
    bool SpanTest(uint64_t storedOffset, uint64_t storedLength) override;
};

int32_t IsArchivedFileLocal(const Tessary::HZFILERecord* file);
bool IsLogicalLocal(const Tessary::HZFILERecord* file, uint64_t offset, uint64_t length);
int32_t IsPatchChainLocal(Tessary::ArchiveHandle handle, const char* name);

}  // namespace Veltrane::Streaming
