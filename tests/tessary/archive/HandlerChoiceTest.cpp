// Which IO handler and error handler an archived file gets, and the hooks later modules install.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tessary/ExtensionPoints.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/ErrorHandler.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/archive/MD5VerifyData.h"
#include "tessary/io/OpenPaths.h"

namespace tessary_test {
namespace {

using namespace System_Tessary;

// Holds the kind passed to the most recent factory call, so a test can see which writer was asked
// for, or that none was.
WriteHandlerKind g_kind;
// Notes the requested kind and returns a read handler in place of a writer, so the open can
// succeed without the real writing code.
std::unique_ptr<IOHandler> RecordingFactory(WriteHandlerKind kind, IOFileObject* file, HZFILERecord lower,
                                            int64_t base, uint32_t) {
    g_kind = kind;
    return std::make_unique<TessaryReadHandler>(file, std::move(lower), base);
}

// Adds no behaviour. It exists as a distinct type, so that a dynamic_cast can tell that the repair
// hook made the handler.
class RepairOnDemand : public TsrErrorHandler {};

// A plain and a compressed file in an archive of that version and per-chunk digest size.
ArchiveOnDisk TwoFiles(uint16_t version = 1, uint32_t rawChunk = 0) {
    Build::ArchivePlan plan;
    plan.version = version;
    plan.rawChunkSize = rawChunk;
    plan.files = {File("plain.txt", Bytes("plain")), File("packed.bin", Pattern(5000), BLOCK_ZCOMP)};
    return ArchiveOnDisk(plan);
}

// Opens an entry below the public file API, so that tests can pass raw flags and inspect the
// handlers on the record. The name must exist in the archive, because the block index from the
// lookup is used straight away. The scoped reference keeps the archive alive throughout.
bool OpenEntry(ArchiveHandle handle, const char* name, uint32_t flags, HZFILERecord* out) {
    ScopedArchiveRef archive(handle);
    int64_t index = -1;
    EXPECT_EQ(GetFileBlockEntry(handle, name, nullptr, 0, nullptr, nullptr, &index, nullptr, -1),
              LOOKUP_IN_ARCHIVE);
    const FileBlockEntry entry = GetBlockEntry(archive.Get(), static_cast<uint32_t>(index));
    return OpenArchivedFile(name, handle, archive.Get(), entry, static_cast<uint32_t>(index), flags, out);
}

TEST(HandlerChoice, ReadersWritersAndInPlace) {
    const ArchiveOnDisk f = TwoFiles();
    OpenedArchive archive(f.path, ARCHIVE_WRITABLE);
    ASSERT_TRUE(archive.ok());
    // Hooks are shared by the whole process, so the installed set is kept and put back at the end;
    // otherwise later tests would get the recording factory.
    const WritingHooks installed = GetWritingHooks();
    WritingHooks recording = installed;
    recording.makeWriteHandler = RecordingFactory;
    // Lets every write preparation succeed without touching the archive, so the rows test only the
    // choice of handler.
    recording.prepareArchiveWrite = [](TsrArchive*) { return true; };
    InstallWritingHooks(recording);
    struct Row {
        const char* name;
        uint32_t flags;
        int kind;  // -1 a reader
        bool sectorReader;
    };
    // The flags choose between in-place writer (0x200), new writer (0x4) and reader (0 or 0x400),
    // and compression then chooses the sector variant. The last row is the exception: with 0x400
    // even the compressed file gets a reader that is not a sector reader.
    const Row rows[] = {{"packed.bin", 0x200, WRITE_HANDLER_SECTOR_IN_PLACE, false},
                        {"plain.txt", 0x200, WRITE_HANDLER_TESSARY_IN_PLACE, false},
                        {"packed.bin", 0, -1, true},
                        {"plain.txt", 0, -1, false},
                        {"packed.bin", 0x4, WRITE_HANDLER_SECTOR, false},
                        {"plain.txt", 0x4, WRITE_HANDLER_TESSARY, false},
                        {"packed.bin", 0x400, -1, false}};
    for (const Row& row : rows) {
        // 99 stands for "factory not called". It is set again for each row, as a kind left from an
        // earlier row would hide a missing call or look like an unwanted one.
        g_kind = static_cast<WriteHandlerKind>(99);
        HZFILERecord file;
        ASSERT_TRUE(OpenEntry(archive.handle(), row.name, row.flags, &file)) << row.name << " " << row.flags;
        if (row.kind >= 0) {
            EXPECT_EQ(static_cast<int>(g_kind), row.kind) << row.name << " " << row.flags;
        } else {
            EXPECT_EQ(static_cast<int>(g_kind), 99);
            EXPECT_EQ(dynamic_cast<SectorReadHandler*>(file->handler.get()) != nullptr, row.sectorReader)
                << row.name;
        }
    }
    // With no factory installed, opening for writing must fail cleanly and not fall back to a
    // reader.
    recording.makeWriteHandler = nullptr;
    InstallWritingHooks(recording);
    HZFILERecord file;
    EXPECT_FALSE(OpenEntry(archive.handle(), "plain.txt", 0x4, &file));
    InstallWritingHooks(installed);
}

TEST(HandlerChoice, ErrorHandlersByFlagsDigestsAndRepairSetting) {
    // Per-chunk digests are present here, so the flags and the repair setting alone decide between
    // the rows.
    const ArchiveOnDisk withDigests = TwoFiles(3, 4096);
    OpenedArchive archive(withDigests.path);
    RepairHooks repair = GetRepairHooks();
    repair.makeErrorHandler = []() -> std::unique_ptr<TsrErrorHandler> {
        return std::make_unique<RepairOnDemand>();
    };
    InstallRepairHooks(repair);
    struct Row {
        uint32_t flags;
        uint8_t repairDisabled;
        const char* expect;
    };
    // 0x800 selects the standalone handler even while repair is enabled. Without it the repair
    // hook supplies the handler, unless repair is disabled, which leaves the base one.
    const Row rows[] = {{0x800, 0, "standalone"}, {0, 0, "repair"}, {0, 1, "base"}};
    const uint8_t savedDisabled = GetTessaryConfig().repairDisabled;
    for (const Row& row : rows) {
        GetTessaryConfig().repairDisabled = row.repairDisabled;
        HZFILERecord file;
        ASSERT_TRUE(OpenEntry(archive.handle(), "plain.txt", row.flags, &file));
        TsrErrorHandler* handler = file->errorHandler.get();
        // "base" means that neither cast matched.
        const char* got = dynamic_cast<TsrStandaloneRepairErrorHandler*>(handler) ? "standalone"
                          : dynamic_cast<RepairOnDemand*>(handler)                ? "repair"
                                                                                  : "base";
        EXPECT_STREQ(got, row.expect);
    }
    GetTessaryConfig().repairDisabled = savedDisabled;
    repair.makeErrorHandler = nullptr;
    InstallRepairHooks(repair);
    const ArchiveOnDisk plain = TwoFiles();
    OpenedArchive noDigests(plain.path);
    HZFILERecord file;
    ASSERT_TRUE(OpenEntry(noDigests.handle(), "plain.txt", 0, &file));
    const TsrErrorHandler& handler = *file->errorHandler;
    // Compares the exact type. A dynamic_cast to the base would also accept any derived handler;
    // typeid on a reference to a polymorphic object gives its real type.
    EXPECT_EQ(typeid(handler), typeid(TsrErrorHandler));
}

TEST(HandlerChoice, AFailingChunkVerifierFailsTheOpen) {
    const ArchiveOnDisk withDigests = TwoFiles(3, 4096);
    OpenedArchive archive(withDigests.path);
    const VerificationHooks installed = GetVerificationHooks();
    VerificationHooks verification = installed;
    // Stands in for a verifier that cannot be attached. The open must then return 0 and not hand
    // out a file whose chunks go unchecked.
    verification.attachChunkVerifier = [](const HZFILERecord&, uint32_t, uint32_t) { return false; };
    InstallVerificationHooks(verification);
    HZFILERecord* file = nullptr;
    EXPECT_EQ(ZFileOpenFile(archive.handle(), "plain.txt", 0, &file), 0);
    // A missing hook differs from a failing one: with none installed the same open succeeds.
    verification.attachChunkVerifier = nullptr;
    InstallVerificationHooks(verification);
    EXPECT_EQ(ZFileOpenFile(archive.handle(), "plain.txt", 0, &file), 1);
    EXPECT_TRUE(ZFileCloseFile(file));
    // The verifier the archive code installs comes back for the tests that follow.
    InstallVerificationHooks(installed);
}

TEST(HandlerChoice, RefusalsNameTheFile) {
    const ArchiveOnDisk f = TwoFiles();
    OpenedArchive archive(f.path);
    HZFILERecord file;
    ASSERT_TRUE(OpenEntry(archive.handle(), "plain.txt", 0, &file));
    Veltrane::File::ClearThreadErrorState();
    // The base handler does not repair. It returns false and records an error naming the operation
    // and the file, written as archive path, " # " and member name.
    EXPECT_FALSE(file->errorHandler->HandleReadChecksumError(file.Get()));
    EXPECT_TRUE(ChainHas(
        "'Veltrane::Tessary::TsrErrorHandler::HandleReadChecksumError' error handler disabled for '" +
            f.path + " # plain.txt'.",
        104));
    // A null record gives fixed text, so messages can be built without checking for it first.
    EXPECT_EQ(DescribeFile(nullptr), "<invalid handle>");
}

}  // namespace
}  // namespace tessary_test
