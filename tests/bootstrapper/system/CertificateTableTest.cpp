// The certificate-table reader on synthetic PE files and on the trailer of our own programs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/system/CertificateTable.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

// Builds small PE and ELF-like files byte by byte and checks which certificate entries
// ReadCertificateTable finds in them, which reason it gives, and what text GetEmbeddedDataText
// takes from the entry of type 5. Entry and ProperEntry make single entries, PeImage places them
// behind its headers, and the fixture writes the result to a temporary folder for the reader to
// open by path. In a PE file the table is found through a directory in the header, in an ELF file
// through a footer at the very end. The trailer test runs the real stamping tool on a real program
// and reads its output back.
void Put32(std::string& out, size_t at, uint32_t value) {
    std::memcpy(&out[at], &value, 4);
}

// The length is written as given and not compared with `data`, which lets the tests declare
// entries that are too short or too long. The header is 8 bytes: length, two fixed bytes, then the
// type with its low byte first.
std::string Entry(uint32_t length, uint16_t type, const std::string& data) {
    std::string entry(8, '\0');
    Put32(entry, 0, length);
    entry[4] = 0x00;
    entry[5] = 0x02;
    entry[6] = static_cast<char>(type & 0xFF);
    entry[7] = static_cast<char>(type >> 8);
    return entry + data;
}

// The length covers the header too, so 24 data bytes give 32. Nothing is padded: the tests pass
// data in multiples of 8, which keeps a following entry on an 8-byte boundary.
std::string ProperEntry(uint16_t type, const std::string& data) {
    return Entry(static_cast<uint32_t>(data.size() + 8), type, data);
}

// A 32-bit PE image: DOS header, NT headers at 64, a little body, then the table (when given) at 512.
struct PeImage {
    std::string table;
    uint32_t tableOffset = 512;
    // The marker is the largest value and not 0, because a size of 0 is itself a case to test.
    uint32_t tableSize = UINT32_MAX;  // the table's own size unless set
    bool withTable = true;

    std::string Bytes() const {
        std::string out(512, '\0');
        out[0] = 'M';
        out[1] = 'Z';
        Put32(out, 60, 64);
        out.replace(64, 4, std::string("PE\0\0", 4));
        if (withTable) {
            // In a 32-bit image the certificate entry of the data directory lies 4 + 20 + 96 + 4 *
            // 8 = 152 bytes behind the start of the NT headers. The position stored there is an
            // offset in the file.
            Put32(out, 64 + 152, tableOffset);
            Put32(out, 64 + 156, tableSize == UINT32_MAX ? static_cast<uint32_t>(table.size()) : tableSize);
        }
        return out + table;
    }
};

class CertificateTableTest : public ::testing::Test {
protected:
    std::string Write(const std::string& bytes, const std::string& name = "image.exe") {
        const std::string path = m_temp / name;
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned. Writing to the same name again replaces the old content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // GoogleTest makes a new fixture object for each test, so no test sees the files of another.
    testing_support::TempDir m_temp;
};

TEST_F(CertificateTableTest, AuthenticodeThenStartUpData) {
    PeImage image;
    const std::string signature(24, 'S');
    // The JSON text has 17 characters and is filled up with 7 zero bytes to 24.
    // GetEmbeddedDataText has to stop at the first of them.
    image.table =
        ProperEntry(2, signature) + ProperEntry(5, std::string("{\"session\":\"abc\"}\0\0\0\0\0\0\0", 24));
    const std::string path = Write(image.Bytes());

    std::vector<CertificateEntry> entries;
    std::string reason;
    ASSERT_TRUE(ReadCertificateTable(path, entries, reason)) << reason;
    EXPECT_EQ(reason, "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].certificateType, 2);
    EXPECT_EQ(entries[0].dataOffset, 512 + 8);
    EXPECT_EQ(entries[0].dataSize, 24);
    EXPECT_EQ(std::string(entries[0].data.begin(), entries[0].data.end()), signature);
    EXPECT_EQ(entries[1].certificateType, 5);
    EXPECT_EQ(entries[1].dataOffset, 512 + 32 + 8);
    EXPECT_EQ(GetEmbeddedDataText(path), "{\"session\":\"abc\"}");
}

TEST_F(CertificateTableTest, StartUpDataIsBoundedByItsEntry) {
    PeImage image;
    // No zero byte in the entry: the text ends with the entry, not with whatever follows in the file.
    image.table = ProperEntry(5, "{\"a\":1}!") + ProperEntry(5, "second!!");
    // The second entry has type 5 as well, but the text comes from the first one alone.
    EXPECT_EQ(GetEmbeddedDataText(Write(image.Bytes())), "{\"a\":1}!");
    image.table = ProperEntry(1, "abcdefgh");
    EXPECT_EQ(GetEmbeddedDataText(Write(image.Bytes(), "other.exe")), "");
    image.table = ProperEntry(5, "");
    EXPECT_EQ(GetEmbeddedDataText(Write(image.Bytes(), "empty.exe")), "");
}

TEST_F(CertificateTableTest, ReasonsOfTheHeaderChecks) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
    };
    PeImage noTable;
    noTable.withTable = false;
    PeImage zeroSize;
    // The entry is really in the file; a directory size of 0 alone is enough for the reader to
    // report no certificates.
    zeroSize.table = ProperEntry(5, "xxxxxxxx");
    zeroSize.tableSize = 0;
    std::string badMz = noTable.Bytes();
    badMz[1] = 'Y';
    std::string badPe = noTable.Bytes();
    // The signature is read with its low byte first, so 'P' (0x50) and 'F' (0x46) show up as
    // 0x4650 in the reason.
    badPe[65] = 'F';
    std::string farNt = noTable.Bytes();
    Put32(farNt, 60, 100000);
    // Keeps 100 bytes of the NT headers, so the file ends before the directory entry at 152.
    std::string shortNt = noTable.Bytes().substr(0, 64 + 100);
    PeImage farTable;
    farTable.table = ProperEntry(5, "xxxxxxxx");
    // The file is only 528 bytes long, so the table would start far behind its end.
    farTable.tableOffset = 90000;
    const Case cases[] = {
        {"no table", noTable.Bytes(), "File does not contain any certificates"},
        {"zero table size", zeroSize.Bytes(), "File does not contain any certificates"},
        {"bad DOS signature", badMz, "Failed to read DOS header in file"},
        {"short DOS header", std::string("MZ", 2), "Failed to read DOS header in file"},
        {"empty file", std::string(), "Failed to read DOS header in file"},
        {"bad NT signature", badPe,
         "Header signature doesn't match expected value (expected: 0x4550, got: 0x4650)"},
        {"NT header beyond the file", farNt, "Failed to seek to NT header section"},
        {"short NT header", shortNt, "Failed to read NT header from file"},
        {"table beyond the file", farTable.Bytes(), "Failed to seek to certificate data directory in file"},
        {"ELF without trailer",
         std::string("\x7F"
                     "ELF",
                     4) +
             std::string(100, '\0'),
         "File does not contain any certificates"},
    };
    for (const Case& c : cases) {
        const std::string path = Write(c.bytes);
        std::vector<CertificateEntry> entries;
        std::string reason;
        EXPECT_FALSE(ReadCertificateTable(path, entries, reason)) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        EXPECT_TRUE(entries.empty()) << c.what;
        EXPECT_EQ(GetEmbeddedDataText(path), "") << c.what;
    }
}

TEST_F(CertificateTableTest, MissingFile) {
    std::vector<CertificateEntry> entries;
    std::string reason;
    const std::string path = m_temp / "missing.exe";
    EXPECT_FALSE(ReadCertificateTable(path, entries, reason));
    // The number is the system's error code; 2 is ENOENT, no such file.
    EXPECT_EQ(reason, "Failed to open file for read. file=" + path + ", error=2");
}

TEST_F(CertificateTableTest, LengthsOutsideTheTableAreRefusedAndEarlierEntriesKept) {
    // This entry takes 16 bytes, so the damaged one starts at 512 + 16 = 528, the offset named in
    // the reason, with 16 bytes of table left.
    const std::string first = ProperEntry(2, "12345678");
    // Every length that cannot hold its header, and lengths that reach past the table.
    const std::vector<uint32_t> lengths = {0, 1, 2, 3, 4, 5, 6, 7, 17, 1000, 0x7FFFFFFF, 0xFFFFFFFF};
    for (const uint32_t length : lengths) {
        PeImage image;
        image.table = first + Entry(length, 5, "abcdefgh");
        std::vector<CertificateEntry> entries;
        std::string reason;
        // One good entry is enough for success, so a caller who must know whether the table was
        // read to its end has to look at `reason` too.
        EXPECT_TRUE(ReadCertificateTable(Write(image.Bytes()), entries, reason)) << length;
        ASSERT_EQ(entries.size(), 1u) << length;
        EXPECT_EQ(entries[0].certificateType, 2);
        EXPECT_EQ(
            reason,
            "Certificate data is present, but invalid. Executable contents may have been modified after "
            "certificates were embedded. offset=528, expected header size=8, parsed header size=" +
                std::to_string(length));
    }
    // The same damage with no good entry before it turns the result into a failure.
    PeImage alone;
    alone.table = Entry(0, 5, "abcdefgh");
    std::vector<CertificateEntry> entries;
    std::string reason;
    EXPECT_FALSE(ReadCertificateTable(Write(alone.Bytes()), entries, reason));
    EXPECT_NE(reason.find("parsed header size=0"), std::string::npos);
}

TEST_F(CertificateTableTest, ShortFileKeepsTheEntriesBeforeIt) {
    PeImage image;
    // The second entry starts at 528 and its data at 536, so the whole file is 536 + 64 = 600
    // bytes long. Cutting 10 leaves 54 of the 64 data bytes.
    image.table = ProperEntry(2, "12345678") + ProperEntry(5, std::string(64, 'd'));
    // The directory promises the whole table, the file ends inside the second entry's data.
    const std::string bytes = image.Bytes();
    std::vector<CertificateEntry> entries;
    std::string reason;
    EXPECT_TRUE(ReadCertificateTable(Write(bytes.substr(0, bytes.size() - 10)), entries, reason));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(reason, "Failed to read certificate data from file at offset 536");
    // Ending inside the second header.
    entries.clear();
    EXPECT_TRUE(ReadCertificateTable(Write(bytes.substr(0, 512 + 16 + 4), "b.exe"), entries, reason));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(reason, "Failed to read certificate header from file");
}

// Runs the trailer tool; its exit code.
int RunTrailerTool(const std::vector<std::string>& arguments) {
    platform::proc::SpawnRequest request;
    request.path = VELTRANE_CERTTRAILER;
    request.arguments = arguments;
    int32_t pid = 0;
    // Both negative results differ from the 0 the callers expect, and tell a tool that did not
    // start (-1) from one whose exit was not seen (-2).
    if (platform::proc::Spawn(request, &pid) != 0) return -1;
    int exitCode = -1;
    if (!platform::proc::WaitForExit(pid, 60000, &exitCode)) return -2;
    return exitCode;
}

TEST_F(CertificateTableTest, TrailerOfOurOwnProgram) {
    const std::string program = VELTRANE_SYSTEM_HELPER;
    const std::string data = m_temp / "metadata.json";
    std::ofstream(data, std::ios::binary) << "{\"session\":\"0123\",\"expires_at\":\"1900000000000\"}";
    const std::string signature = m_temp / "signature.bin";
    // 13 bytes and the 8-byte header make 21, which the tool fills up to 24; that leaves the data
    // size of 16 expected below.
    std::ofstream(signature, std::ios::binary) << std::string(13, 'S');
    const std::string stamped = m_temp / "stamped";
    // The arguments are the output, the input program, then one type=file pair per entry, stored
    // in the order given.
    ASSERT_EQ(RunTrailerTool({stamped, program, "2=" + signature, "5=" + data}), 0);

    std::vector<CertificateEntry> entries;
    std::string reason;
    ASSERT_TRUE(ReadCertificateTable(stamped, entries, reason)) << reason;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].certificateType, 2);
    EXPECT_EQ(entries[0].dataSize, 16);  // padded to a multiple of 8 with its header
    EXPECT_EQ(entries[1].certificateType, 5);
    EXPECT_EQ(GetEmbeddedDataText(stamped), "{\"session\":\"0123\",\"expires_at\":\"1900000000000\"}");
    // The program still runs.
    platform::proc::SpawnRequest run;
    // The trailer lies behind the ELF image, so the loader must still start the stamped file as
    // before.
    run.path = stamped;
    int32_t pid = 0;
    ASSERT_EQ(platform::proc::Spawn(run, &pid), 0u);
    int exitCode = -1;
    ASSERT_TRUE(platform::proc::WaitForExit(pid, 60000, &exitCode));
    EXPECT_EQ(exitCode, 0);

    // Stamping again replaces the trailer instead of stacking a second one.
    std::ofstream(data, std::ios::binary) << "{\"session\":\"4567\"}";
    const std::string restamped = m_temp / "restamped";
    // The input is the file already stamped, and only type 5 is given. The old signature entry
    // must not be carried over.
    ASSERT_EQ(RunTrailerTool({restamped, stamped, "5=" + data}), 0);
    EXPECT_EQ(GetEmbeddedDataText(restamped), "{\"session\":\"4567\"}");
    // The new text has 18 characters: with its 8-byte header that is 26, filled up to 8 + 24 = 32,
    // and the footer adds 16. Had the first trailer stayed, the file would be larger.
    EXPECT_EQ(std::filesystem::file_size(restamped), std::filesystem::file_size(program) + 8 + 24 + 16);

    // Nothing of it in the plain program.
    entries.clear();
    EXPECT_FALSE(ReadCertificateTable(program, entries, reason));
    EXPECT_EQ(reason, "File does not contain any certificates");
}

TEST_F(CertificateTableTest, DamagedTrailerFooter) {
    const std::string body = std::string(
                                 "\x7F"
                                 "ELF",
                                 4) +
                             std::string(60, '\0');
    // A footer is 16 bytes: the 8-byte magic, the table's offset and its size. The resize fills
    // the last 8 bytes with zeros first, so that Put32 has room to write.
    auto footer = [](uint32_t offset, uint32_t size) {
        std::string out(CERTIFICATE_TRAILER_MAGIC, 8);
        out.resize(16);
        Put32(out, 8, offset);
        Put32(out, 12, size);
        return out;
    };
    // With 64 bytes of body the entry fills 64 to 80 and the footer 80 to 96. A size of 40 would
    // end at 104, past both.
    const std::string entry = ProperEntry(5, "trailer!");
    const struct {
        const char* what;
        std::string bytes;
        bool ok;
        std::string reason;
    } cases[] = {
        {"whole", body + entry + footer(64, 16), true, ""},
        {"table past the footer", body + entry + footer(64, 40), false,
         "Failed to seek to certificate data directory in file"},
        {"offset past the end", body + entry + footer(0xFFFFFFF0, 16), false,
         "Failed to seek to certificate data directory in file"},
        {"empty table", body + entry + footer(64, 0), false, "File does not contain any certificates"},
        {"entry longer than the table", body + Entry(24, 5, "trailer!") + footer(64, 16), false,
         "Certificate data is present, but invalid. Executable contents may have been modified after "
         "certificates were embedded. offset=64, expected header size=8, parsed header size=24"},
        {"footer cut", body + entry + footer(64, 16).substr(0, 12), false,
         "File does not contain any certificates"},
    };
    // An offset of 0xFFFFFFF0 plus 16 is 0 in 32 bits, so a wrapped sum would look as if it
    // fitted. With the footer cut to 12 bytes, the last 16 bytes of the file no longer begin with
    // the magic, and the file counts as having no trailer.
    for (const auto& c : cases) {
        std::vector<CertificateEntry> entries;
        std::string reason;
        EXPECT_EQ(ReadCertificateTable(Write(c.bytes), entries, reason), c.ok) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
}

}  // namespace
}  // namespace Bootstrapper
