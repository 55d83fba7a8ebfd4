// The version note of ELF files: our stamped programs and synthetic files of both classes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "bootstrapper/system/FileVersion.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

// A text and a number joined by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "text" + string.
std::string Numbered(std::string text, long long number) {
    text += std::to_string(number);
    return text;
}

// Writes the value in the host's byte order, so the little-endian files built here need a
// little-endian host. The caller keeps at + sizeof(T) within the string. T is spelled out for
// literals: a plain 2 would be an int and overwrite four bytes instead of two.
template <typename T>
void Put(std::string& out, size_t at, T value) {
    std::memcpy(&out[at], &value, sizeof(value));
}

// The header stores the unpadded sizes, the name's including its terminating zero, while name and
// descriptor are each padded to four bytes. "Veltrane" counts 9 and takes 12, so with an 8-byte
// descriptor the note is 12 + 12 + 8 = 32 bytes.
std::string Note(const std::string& name, uint32_t type, const std::string& desc) {
    std::string out(12, '\0');
    Put<uint32_t>(out, 0, static_cast<uint32_t>(name.size() + 1));
    Put<uint32_t>(out, 4, static_cast<uint32_t>(desc.size()));
    Put<uint32_t>(out, 8, type);
    std::string padded = name + '\0';
    while (padded.size() % 4) padded += '\0';
    std::string descPadded = desc;
    while (descPadded.size() % 4) descPadded += '\0';
    return out + padded + descPadded;
}

std::string VersionDesc(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    std::string out(8, '\0');
    Put(out, 0, a);
    Put(out, 2, b);
    Put(out, 4, c);
    Put(out, 6, d);
    return out;
}

// An ELF file with a null section, one section of `sectionType` holding `notes`, little- or big-endian.
std::string Elf(bool is64, const std::string& notes, uint32_t sectionType = 7) {
    const size_t headerSize = is64 ? 64 : 52;
    const size_t entrySize = is64 ? 64 : 40;
    const size_t notesAt = headerSize;
    // The layout is file header, notes, then two section headers. A 64-bit file with a 32-byte
    // note has its section headers at 96 and is 96 + 2 * 64 = 224 bytes long. The zero fill
    // already makes the first entry the null section.
    const size_t sectionsAt = notesAt + notes.size();
    std::string out(sectionsAt + 2 * entrySize, '\0');
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7F escape.
    out.replace(0, 4,
                "\x7F"
                "ELF");
    out[4] = is64 ? 2 : 1;
    out[5] = 1;
    out[6] = 1;
    out.replace(notesAt, notes.size(), notes);
    if (is64) {
        // The file header gets the section table's offset, entry size and entry count; the second
        // entry gets its type, offset and size. The 32-bit branch fills the same fields at that
        // class's offsets and widths.
        Put<uint64_t>(out, 40, sectionsAt);
        Put<uint16_t>(out, 58, static_cast<uint16_t>(entrySize));
        Put<uint16_t>(out, 60, 2);
        Put<uint32_t>(out, sectionsAt + entrySize + 4, sectionType);
        Put<uint64_t>(out, sectionsAt + entrySize + 24, notesAt);
        Put<uint64_t>(out, sectionsAt + entrySize + 32, notes.size());
    } else {
        Put<uint32_t>(out, 32, static_cast<uint32_t>(sectionsAt));
        Put<uint16_t>(out, 46, static_cast<uint16_t>(entrySize));
        Put<uint16_t>(out, 48, 2);
        Put<uint32_t>(out, sectionsAt + entrySize + 4, sectionType);
        Put<uint32_t>(out, sectionsAt + entrySize + 16, static_cast<uint32_t>(notesAt));
        Put<uint32_t>(out, sectionsAt + entrySize + 20, static_cast<uint32_t>(notes.size()));
    }
    return out;
}

class FileVersionTest : public ::testing::Test {
protected:
    // The temporary stream closes at the end of its statement, so the bytes are on disk before the
    // path is returned. The counter gives each call in a test its own file.
    std::string Write(const std::string& bytes) {
        const std::string path = m_temp / (Numbered("f", m_count++));
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    testing_support::TempDir m_temp;
    int m_count = 0;
};

TEST_F(FileVersionTest, StampedProgramCarriesTheBuildVersion) {
    FileVersion version;
    ASSERT_TRUE(GetFileVersion(VELTRANE_SYSTEM_HELPER, version));
    const std::string text = std::to_string(version.major) + Numbered(".", version.minor) + "." +
                             std::to_string(version.build) + Numbered(".", version.revision);
    EXPECT_EQ(text, VELTRANE_PROJECT_VERSION);

    ASSERT_TRUE(GetFileVersion(VELTRANE_VERSIONED_HELPER, version));
    EXPECT_EQ(version.major, 3);
    EXPECT_EQ(version.minor, 2);
    EXPECT_EQ(version.build, 1);
    EXPECT_EQ(version.revision, 65535);
}

TEST_F(FileVersionTest, SyntheticFilesOfBothClasses) {
    // This note takes 12 + 4 + 20 = 36 bytes, so the version note behind it starts at a multiple
    // of four but not of eight, and is found only by stepping over the first one correctly.
    const std::string gnu = Note("GNU", 3, std::string(20, 'b'));
    const std::string ours = Note("Veltrane", 1, VersionDesc(2, 7, 65535, 12));
    for (const bool is64 : {true, false}) {
        FileVersion version;
        ASSERT_TRUE(GetFileVersion(Write(Elf(is64, gnu + ours)), version)) << is64;
        EXPECT_EQ(version.major, 2);
        EXPECT_EQ(version.minor, 7);
        EXPECT_EQ(version.build, 65535);
        EXPECT_EQ(version.revision, 12);
    }
}

TEST_F(FileVersionTest, NoVersionGivesFalse) {
    const std::string ours = Note("Veltrane", 1, VersionDesc(1, 2, 3, 4));
    std::string bigEndian = Elf(true, ours);
    bigEndian[5] = 2;
    std::string noSections = Elf(true, ours);
    std::memset(&noSections[60], 0, 2);
    std::string hugeNote = Elf(true, Note("Veltrane", 1, VersionDesc(1, 2, 3, 4)));
    // In 32-bit arithmetic 24 + 0xFFFFFFF0 wraps to 8, which would seem to fit the section.
    Put<uint32_t>(hugeNote, 64 + 4, 0xFFFFFFF0);  // descriptor size past the section
    // The wrong name has the right length, so only its last letter can reject it. The cut file
    // keeps 50 bytes of section headers: the 40-byte null entry and 10 bytes of the next, which
    // end before its offset and size.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"only other notes", Elf(true, Note("GNU", 3, std::string(16, 'x')))},
        {"wrong name", Elf(true, Note("Veltranf", 1, VersionDesc(1, 2, 3, 4)))},
        {"wrong type", Elf(true, Note("Veltrane", 2, VersionDesc(1, 2, 3, 4)))},
        {"short descriptor", Elf(true, Note("Veltrane", 1, std::string(6, '\1')))},
        {"not a note section", Elf(true, ours, 1)},
        {"big-endian", bigEndian},
        {"no section headers", noSections},
        {"descriptor past its section", hugeNote},
        {"cut inside the section headers", Elf(false, ours).substr(0, 52 + ours.size() + 50)},
        {"not ELF", std::string("MZ") + std::string(200, '\0')},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        FileVersion version;
        EXPECT_FALSE(GetFileVersion(Write(c.bytes), version)) << c.what;
    }
    FileVersion version;
    EXPECT_FALSE(GetFileVersion(m_temp.path().string(), version));  // a folder
    EXPECT_FALSE(GetFileVersion(m_temp / "missing", version));
}

}  // namespace
}  // namespace Bootstrapper
