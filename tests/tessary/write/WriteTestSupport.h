// Helpers of the archive writing tests: adding a file through the file calls, reading one back, and the
// check that every table and stored file lies inside the archive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/TableLookup.h"

namespace tessary_test {

// Creates `name` with `flags` and writes `data` in pieces of `piece` bytes; true when every step succeeded.
inline bool AddFile(ArchiveHandle handle, const std::string& name, const std::vector<uint8_t>& data,
                    uint32_t flags, size_t piece, uint32_t createFlags = 0) {
    HZFILERecord* file = nullptr;
    if (!ZFileCreateFile(name.c_str(), handle, data.size(), flags | createFlags, &file)) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += piece) {
        const size_t count = std::min(piece, data.size() - at);
        ok = ZFileWriteFile(file, data.data() + at, static_cast<uint32_t>(count));
    }
    return ZFileCloseFile(file) && ok;
}

// The whole member, or {0xEE} when it cannot be read.
inline std::vector<uint8_t> ReadMember(ArchiveHandle handle, const std::string& name) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!ZFileReadWholeFile(handle, name.c_str(), &buffer, &size, 0, 0)) return {0xEE};
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> out(bytes, bytes + size);
    (void)ZFileFreeWholeFile(buffer);
    return out;
}

inline std::vector<uint8_t> ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The archive's header and tables end where the container ends, and every stored file lies before it.
inline void ExpectTablesWithinArchive(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadDisk(path);
    ASSERT_GE(bytes.size(), 32u);
    std::vector<uint8_t> head(208, 0);
    std::copy_n(bytes.begin(), std::min<size_t>(208, bytes.size()), head.begin());
    ArchiveHeader h{};
    ASSERT_TRUE(ParseArchiveHeader(head.data(), &h));
    EXPECT_EQ(h.archiveSize, bytes.size());
    EXPECT_LE(h.HashTableOffset64() + h.hashTableCount * 16ull,
              h.BlockTableOffset64() + h.hashTableCount * 16ull);
    EXPECT_LE(h.BlockTableOffset64(), h.archiveSize);
    OpenedArchive archive(path);
    ASSERT_TRUE(archive.ok());
    ScopedArchiveRef ref(archive.handle());
    ASSERT_TRUE(InitializeTables(ref.Get()));
    for (uint32_t i = 0; i < GetBlockCount(ref.Get()); ++i) {
        const FileBlockEntry e = GetBlockEntry(ref.Get(), i);
        EXPECT_LE(e.storedOffset + e.storedSize, h.archiveSize) << "block " << i;
    }
}

}  // namespace tessary_test
