// Every allocation and every write of a file copy and of a JSON file read failing in turn: each failure is
// reported, and no half-written file is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FileTestSupport.h"
#include "foundation/file/FileLayer.h"
#include "foundation/json/Elements.h"
#include "foundation/json/Reader.h"
#include "support/FaultInjection.h"
#include "support/TempDir.h"

namespace {

namespace File = Veltrane::File;
namespace fs = std::filesystem;
using file_test::ReadFile;
using file_test::WriteFile;

// Enough steps for any of the cases below; a case that still fails after this many is a fault.
constexpr int kMaxSteps = 200;

bool Copy(const std::string& from, const std::string& to) {
    File::Request request{};
    request.operation = File::OP_COPY;
    request.path = from.c_str();
    request.secondPath = to.c_str();
    request.info = &request.inlineInfo;
    return File::Dispatch(File::GetCurrentStack(), &request);
}

// The file's JSON text parsed into `object`; false, with the error state set, when the file cannot be read.
bool ReadJson(const std::string& path, json::Object& object) {
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &stream)) {
        return false;
    }
    char* text = nullptr;
    uint64_t size = 0;
    const bool read = File::ReadAll(stream, &text, &size);
    const bool closed = File::Close(stream);
    if (!read) return false;
    json::Reader::Read(object, std::string(text, static_cast<size_t>(size)));
    File::FreeBuffer(text);
    return closed;
}

class FaultTorture : public ::testing::Test {
protected:
    // A source larger than one copy block, so that the copy writes more than once.
    void SetUp() override {
        std::string content(0xA00000 + 4096, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        WriteFile(Source(), content);
        m_content = content;
    }
    std::string Source() const { return m_dir / "source.bin"; }
    std::string Target() const { return m_dir / "target.bin"; }

    // The copy either succeeds whole, or fails with its error state set and leaves no target.
    template <class Injector>
    void TortureCopy(Injector& injector, const char* what) {
        int step = 1;
        for (; step <= kMaxSteps; ++step) {
            File::ClearThreadErrorState();
            injector.Arm(step);
            const bool copied = Copy(Source(), Target());
            injector.Disarm();
            if (copied) break;
            const File::ErrorState* error = File::GetThreadErrorState();
            EXPECT_NE(error->kind, static_cast<uint32_t>(File::ERROR_KIND_NONE)) << what << " " << step;
            EXPECT_NE(error->win32Code, 0u) << what << " " << step;
            EXPECT_FALSE(fs::exists(Target())) << "a half-written target after " << what << " " << step;
            std::error_code ec;
            fs::remove(Target(), ec);
        }
        ASSERT_LE(step, kMaxSteps) << "the copy never succeeded";
        EXPECT_GT(step, 1) << "no " << what << " was failed";
        EXPECT_EQ(ReadFile(Target()), m_content);
    }

    testing_support::TempDir m_dir;
    std::string m_content;
};

TEST_F(FaultTorture, CopyWithEachAllocationFailingInTurn) {
    testing_support::FailingAllocations allocations;
    TortureCopy(allocations, "allocation");
}

TEST_F(FaultTorture, CopyWithEachWriteFailingInTurn) {
    testing_support::FailingWrites writes;
    TortureCopy(writes, "write");
}

TEST_F(FaultTorture, JsonReadWithEachAllocationFailingInTurn) {
    const std::string path = m_dir / "settings.json";
    WriteFile(path, R"({"name": "VLTQMTBTS0000000C", "sizes": [1, 2, 3], "nested": {"on": true}})");
    testing_support::FailingAllocations allocations;
    int step = 1;
    for (; step <= kMaxSteps; ++step) {
        File::ClearThreadErrorState();
        json::Object object;
        allocations.Arm(step);
        const bool read = ReadJson(path, object);
        allocations.Disarm();
        if (read) {
            EXPECT_EQ(object["name"].ConvertTo<json::String>().Value(), "VLTQMTBTS0000000C");
            break;
        }
        EXPECT_NE(File::GetThreadErrorState()->win32Code, 0u) << "allocation " << step;
    }
    ASSERT_LE(step, kMaxSteps) << "the read never succeeded";
    EXPECT_GT(step, 1) << "no allocation was failed";
}

}  // namespace
