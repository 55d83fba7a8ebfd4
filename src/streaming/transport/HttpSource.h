// The storage source that fetches a manifest file's missing bytes from its servers.
#pragma once

#include <cstdint>

#include "streaming/partial/PartialFile.h"

namespace Veltrane::Streaming {
class ManifestInfo;
}

namespace Veltrane::Storage {

class HttpSource : public StorageSource {
public:
    HttpSource(Streaming::ManifestInfo* manifest, uint32_t inode, uint64_t fileSize)
        : m_manifest(manifest), m_inode(inode), m_fileSize(fileSize) {}

    // The range from the server chosen by time slot and usage, else from the file's other servers in turn; a
    // failure switches deactivatable servers off.
    [[nodiscard]] bool Fetch(void* buffer, int64_t offset, int64_t size) override;
    bool SkipPresent(ByteRange*) override { return false; }
    bool MeasureMissing(ByteRange*) override { return false; }
    bool AlignToBlocks(BlockRange*) override { return false; }

    uint32_t GetInode() const { return m_inode; }
    uint64_t GetFileSize() const { return m_fileSize; }

private:
    Streaming::ManifestInfo* m_manifest;
    uint32_t m_inode;
    uint64_t m_fileSize;
};

}  // namespace Veltrane::Storage
