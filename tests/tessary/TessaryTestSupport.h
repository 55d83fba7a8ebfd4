// Fixtures of the archive tests: archives built by our builder, written to a temporary folder and opened.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "foundation/file/FileErrorState.h"
#include "support/ErrorChain.h"
#include "support/TempDir.h"
#include "tessary/archive/Archive.h"

namespace tessary_test {

using namespace Veltrane::Tessary;

inline std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Deterministic bytes that compress a little: text-like runs with noise.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>((i % 64 < 40) ? 'a' + (i / 7) % 26 : (x >> 16));
    }
    return out;
}

inline Build::FilePlan File(const std::string& name, std::vector<uint8_t> data, uint32_t flags = 0) {
    Build::FilePlan f;
    f.name = name;
    f.data = std::move(data);
    f.flags = flags;
    return f;
}

using testing_support::ChainHas;
using testing_support::CountInChain;

// Writes an archive into the folder and answers its path.
inline std::string WriteArchive(const testing_support::TempDir& dir, const std::string& name,
                                const std::vector<uint8_t>& bytes) {
    const std::string path = dir / name;
    EXPECT_TRUE(Build::WriteFileBytes(path, bytes));
    return path;
}

// An archive built from a plan into a temporary folder, for the length of a test.
struct ArchiveOnDisk {
    explicit ArchiveOnDisk(const Build::ArchivePlan& plan, const std::string& name = "a.tsr")
        : path(WriteArchive(dir, name, Build::BuildArchive(plan))) {}

    testing_support::TempDir dir;
    std::string path;
};

// An archive opened for the length of a test.
class OpenedArchive {
public:
    OpenedArchive(const std::string& path, uint32_t flags = 0, uint32_t priority = 0) {
        Veltrane::File::ClearThreadErrorState();
        m_ok = ZFileOpenArchive(&m_handle, path.c_str(), priority, flags);
    }
    ~OpenedArchive() {
        if (m_handle != 0) (void)ZFileCloseArchive(m_handle);
    }
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;
    bool ok() const { return m_ok; }
    ArchiveHandle handle() const { return m_handle; }

private:
    ArchiveHandle m_handle = 0;
    bool m_ok = false;
};

}  // namespace tessary_test
