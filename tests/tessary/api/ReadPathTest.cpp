// The read path end to end: open a package, a nested archive inside a member, enumerate, read and write out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tessary/TessaryTestSupport.h"
#include "tessary/api/Enumerator.h"
#include "tessary/api/FileApi.h"

namespace tessary_test {
namespace {

// Returns the whole file as a vector. A failed read gives an empty one, so it shows up as a
// mismatch when the caller compares it with expected bytes. The library owns the buffer, so the
// bytes are copied out before it is freed.
std::vector<uint8_t> ReadWhole(ArchiveHandle handle, const std::string& name) {
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!ZFileReadWholeFile(handle, name.c_str(), &buffer, &size, 0, 0)) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    (void)ZFileFreeWholeFile(buffer);
    return out;
}

TEST(ReadPath, PackageWithNestedArchiveIsEnumeratedReadAndWrittenOut) {
    testing_support::TempDir dir;
    Build::ArchivePlan inner;
    inner.version = 3;
    inner.files = {File("agent\\Agent.bin", Pattern(70000, 3), BLOCK_ZCOMP | BLOCK_SECTOR_CRC),
                   File("agent\\agent.dat", Bytes("1119"))};
    const std::vector<uint8_t> innerBytes = Build::BuildArchive(inner);

    Build::ArchivePlan outer;
    outer.version = 1;
    outer.attributesFlags = ATTRIBUTES_CRC32 | ATTRIBUTES_MD5;
    outer.files = {File("setup\\Setup.bin", Pattern(50000, 1), BLOCK_ZCOMP | BLOCK_SECTOR_CRC),
                   File("setup\\data\\readme.txt", Bytes("Veltrane Setup\n")),
                   File("setup\\enc.bin", Pattern(9000, 2), BLOCK_ZCOMP | 0x10000 | BLOCK_KEY_ADJUST),
                   File("agent.tsr", innerBytes, BLOCK_ZCOMP | BLOCK_SECTOR_CRC)};
    const std::string path = WriteArchive(dir, "package.tsr", Build::BuildArchive(outer));

    OpenedArchive package(path);
    ASSERT_TRUE(package.ok());
    Enumerator* walk = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(package.handle(), "setup",
                                           ENUM_RECURSIVE | ENUM_FILES | ENUM_FOLDERS, &walk));
    std::vector<std::pair<int32_t, std::string>> steps;
    char name[260];
    // Results below 2 end the walk; folder and file steps both lie at or above that. The name
    // buffer is reused on each step, so every name is copied into its own string.
    for (int32_t step; (step = walk->Next(name, sizeof name)) >= 2;) steps.emplace_back(step, name);
    EXPECT_TRUE(ZFileCloseEnumerator(walk));
    // Names are relative to "setup", so agent.tsr at the root does not appear. A folder comes
    // before its contents, and the order ignores case: "enc.bin" precedes "Setup.bin", although a
    // byte comparison would put the capital S first.
    const std::vector<std::pair<int32_t, std::string>> expected = {{ENUM_STEP_FOLDER, "data"},
                                                                   {ENUM_STEP_FILE, "data\\readme.txt"},
                                                                   {ENUM_STEP_FILE, "enc.bin"},
                                                                   {ENUM_STEP_FILE, "Setup.bin"}};
    EXPECT_EQ(steps, expected);

    for (const auto& [step, relative] : steps) {
        if (step != ENUM_STEP_FILE) continue;
        // The enumerator strips its root from the names, so "setup\\" must be put back before the
        // archive can find the file.
        const std::vector<uint8_t> bytes = ReadWhole(package.handle(), "setup\\" + relative);
        HZFILERecord* out = nullptr;
        const std::string target = (dir.path() / "out").string() + "/" + relative;
        ASSERT_TRUE(ZFileCreateFile(target.c_str(), 0, bytes.size(),
                                    ZFILE_CREATE_ON_DISK | ZFILE_CREATE_REPLACE, &out));
        ASSERT_TRUE(ZFileWriteFile(out, bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_TRUE(ZFileCloseFile(out));
    }
    // The file is read back with a plain stream after its handle was closed, so the comparison
    // does not depend on the library's own read path.
    std::ifstream written2((dir.path() / "out" / "Setup.bin").string(), std::ios::binary);
    const std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(written2)),
                                      std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, Pattern(50000, 1));
    EXPECT_EQ(ReadWhole(package.handle(), "setup\\enc.bin"), Pattern(9000, 2));

    // The nested archive, opened over its member.
    HZFILERecord* member = nullptr;
    ASSERT_EQ(ZFileOpenFile(package.handle(), "agent.tsr", 0, &member), ZFILE_OPENED_FROM_ARCHIVE);
    ArchiveHandle nested = 0;
    // The nested archive has to keep its own access to the member's data, because the member
    // handle is closed on the next line and all nested reads happen after that.
    ASSERT_TRUE(ZFileOpenArchiveFromFile(*member, "agent.tsr", 0, 0, &nested));
    EXPECT_TRUE(ZFileCloseFile(member));
    EXPECT_EQ(ReadWhole(nested, "agent\\Agent.bin"), Pattern(70000, 3));
    EXPECT_EQ(ReadWhole(nested, "agent\\agent.dat"), Bytes("1119"));
    EXPECT_TRUE(ZFileCloseArchive(nested));
}

}  // namespace
}  // namespace tessary_test
