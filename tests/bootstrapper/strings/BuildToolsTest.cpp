// The build-time tools refuse what would give a broken table: missing or extra keys, lost placeholders,
// codes without texts, resources that differ only in case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/strings/StringTable.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace Bootstrapper::Strings {
namespace {

// Runs the table and resource tools as child processes on small input files written to a temporary
// folder, and judges them by exit code: zero for accepted input, anything else for refused.
// RunTool returns the tool's own code, or -1 if the process could not be started and -2 if waiting
// for its end failed. The fixture's Write creates the inputs and returns their paths for the
// argument lists. The first test also loads the resulting table through StringTable, to show that
// what the tool writes can be read back.
int RunTool(const char* tool, const std::vector<std::string>& arguments) {
    platform::proc::SpawnRequest request;
    request.path = tool;
    request.arguments = arguments;
    int32_t pid = 0;
    // Spawn reports success with zero, while WaitForExit below reports it with true.
    if (platform::proc::Spawn(request, &pid) != 0) return -1;
    int exitCode = -1;
    if (!platform::proc::WaitForExit(pid, 60000, &exitCode)) return -2;
    return exitCode;
}

class BuildToolsTest : public ::testing::Test {
protected:
    // Creates the folders on the way and replaces a file of the same name, which lets the loops
    // below reuse one path for each case.
    std::string Write(const std::string& name, const std::string& text) {
        const std::filesystem::path path = m_temp.path() / name;
        std::filesystem::create_directories(path.parent_path());
        // Binary mode keeps the byte order mark and line ends as given. The temporary stream
        // closes at the end of the statement, so the file is complete before a tool opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // gtest builds a new fixture for each test, so files are not shared between tests through this
    // member.
    testing_support::TempDir m_temp;
};

// Valid reference text, also used as the ptBR file. The four backslashes are two in the file, an
// escape that the tool turns into one.
const char* const kEnglish =
    "# reference\n[strings]\nBytes = %s bytes\nTitle = Setup \\\\ {name}\n[messages]\nfull = Disk full: "
    "{file}\n";

TEST_F(BuildToolsTest, StringTableFromLocaleFiles) {
    const std::string en = Write("t/enUS.txt", kEnglish);
    // Starts with a byte order mark and lists the keys in another order than the English file;
    // neither may make the tool refuse it.
    const std::string de = Write("t/deDE.txt",
                                 "\xEF\xBB\xBF[strings]\nTitle = Einrichtung {name}\nBytes =  %s Byte\n"
                                 "[messages]\nfull = Platte voll: {file}\n");
    const std::string out = m_temp / "STRINGS.BIN";
    ASSERT_EQ(RunTool(VELTRANE_TEXTTABLES, {"strings", out, en, de}), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The table is given a pointer and a size, so bytes stays a named local that outlives it.
    StringTable table({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(table.IsValid());
    // The names come back sorted, although enUS was passed first.
    EXPECT_EQ(table.LocaleNames(), (std::vector<std::string>{"deDE", "enUS"}));
    // Read before a locale is selected, so this also checks that English is the default.
    EXPECT_EQ(table.Get("Title"), "Setup \\ {name}");
    table.SelectLocale(LOCALE_DEDE);
    EXPECT_EQ(table.Get("Bytes"), " %s Byte");  // one blank after "=" is the separator, the rest is text
}

TEST_F(BuildToolsTest, LocaleFilesThatWouldBreakTheTableAreRefused) {
    const std::string en = Write("t/enUS.txt", kEnglish);
    // Each German file departs from a valid one in a single point, so a refusal can be traced to
    // that point.
    const struct {
        const char* what;
        const char* german;
    } cases[] = {
        {"missing key", "[strings]\nBytes = %s Byte\n[messages]\nfull = voll {file}\n"},
        {"extra key",
         "[strings]\nBytes = %s Byte\nTitle = T {name}\nMore = x\n[messages]\nfull = voll {file}\n"},
        {"lost printf placeholder",
         "[strings]\nBytes = Byte\nTitle = T {name}\n[messages]\nfull = voll {file}\n"},
        {"other printf placeholder",
         "[strings]\nBytes = %d Byte\nTitle = T {name}\n[messages]\nfull = voll {file}\n"},
        {"renamed named placeholder",
         "[strings]\nBytes = %s B\nTitle = T {nam}\n[messages]\nfull = voll {file}\n"},
        {"lost message placeholder", "[strings]\nBytes = %s B\nTitle = T {name}\n[messages]\nfull = voll\n"},
        {"repeated key",
         "[strings]\nBytes = %s B\nBytes = %s B\nTitle = T {name}\n[messages]\nfull = voll {file}\n"},
        {"unknown escape", "[strings]\nBytes = %s B\nTitle = T {name} \\q\n[messages]\nfull = voll {file}\n"},
        {"empty text", "[strings]\nBytes =\nTitle = T {name}\n[messages]\nfull = voll {file}\n"},
        {"line outside a section",
         "Bytes = %s B\n[strings]\nTitle = T {name}\n[messages]\nfull = voll {file}\n"},
        {"no messages section", "[strings]\nBytes = %s B\nTitle = T {name}\n"},
    };
    for (const auto& c : cases) {
        const std::string de = Write("t/deDE.txt", c.german);
        // A case counts as refused when either mode fails, and the messages run is skipped once
        // strings has failed. The lost {file} case needs both, since its [strings] section is
        // intact. The ptBR file is supplied so that its absence cannot be the reason for a
        // refusal.
        EXPECT_EQ(RunTool(VELTRANE_TEXTTABLES, {"strings", m_temp / "S.BIN", en, de}) == 0 &&
                      RunTool(VELTRANE_TEXTTABLES,
                              {"messages", m_temp / "M.cpp", Write("codes.txt", "[BTS]\n12 = full\n"), en, de,
                               Write("t/ptBR.txt", kEnglish)}) == 0,
                  false)
            << c.what;
    }
    EXPECT_NE(RunTool(VELTRANE_TEXTTABLES, {"strings", m_temp / "S.BIN", Write("t/deDE.txt", kEnglish)}), 0)
        << "no enUS";
    // The content is valid; the locale is taken from the file name, and "english" is not one.
    EXPECT_NE(RunTool(VELTRANE_TEXTTABLES, {"strings", m_temp / "S.BIN", Write("t/english.txt", kEnglish)}),
              0)
        << "file not named after a locale";
}

TEST_F(BuildToolsTest, MessageCodesMustNameTextsAndEveryTextACode) {
    const std::string en = Write("t/enUS.txt", kEnglish);
    const std::string pt = Write("t/ptBR.txt", kEnglish);
    const std::string out = m_temp / "M.cpp";
    // Two ids may share one text: 12 and 13 both name "full".
    EXPECT_EQ(RunTool(VELTRANE_TEXTTABLES,
                      {"messages", out, Write("codes.txt", "[BTS]\n12 = full\n13 = full\n"), en, pt}),
              0);
    EXPECT_TRUE(std::filesystem::exists(out));
    // Each entry breaks one rule of the codes file. A bare [BTS] is wrong because the text "full"
    // is then left without an id.
    const struct {
        const char* what;
        const char* codes;
    } cases[] = {
        {"unknown text", "[BTS]\n12 = nope\n"},   {"text without a code", "[BTS]\n"},
        {"bad id", "[BTS]\n12x = full\n"},        {"repeated id", "[BTS]\n12 = full\n12 = full\n"},
        {"long category", "[BTSX]\n12 = full\n"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(RunTool(VELTRANE_TEXTTABLES, {"messages", out, Write("codes.txt", c.codes), en, pt}), 0)
            << c.what;
    }
    // The same kind of input as the accepted run above, without the Portuguese file.
    EXPECT_NE(RunTool(VELTRANE_TEXTTABLES, {"messages", out, Write("codes.txt", "[BTS]\n12 = full\n"), en}),
              0)
        << "no ptBR for the ptPT alias";
}

TEST_F(BuildToolsTest, ResourcePackerRefusesNamesThatOnlyDifferInCase) {
    const std::string root = (m_temp.path() / "resources").string();
    const std::string out = m_temp / "Resources.cpp";
    const std::string a = Write("resources/JSON/screen.splash.json", "{}");
    const std::string b = Write("resources/PNG/a.png", "png");
    // The accepted baseline: the refusals below replace b with one unsuitable file, so that file
    // is the cause.
    EXPECT_EQ(RunTool(VELTRANE_RESPACK, {out, root, a, b}), 0);
    // Differs from a in the case of both folder and file name, which still counts as the same
    // resource.
    EXPECT_NE(RunTool(VELTRANE_RESPACK, {out, root, a, Write("resources/json/SCREEN.SPLASH.JSON", "{}")}), 0);
    // One folder too deep: a file has to sit directly in its type folder.
    EXPECT_NE(RunTool(VELTRANE_RESPACK, {out, root, Write("resources/PNG/deep/b.png", "png")}), 0);
    // Lies outside the root folder, so it has no type folder under it.
    EXPECT_NE(RunTool(VELTRANE_RESPACK, {out, root, Write("elsewhere/c.png", "png")}), 0);
    EXPECT_NE(RunTool(VELTRANE_RESPACK, {out, root, Write("resources/PNG/quote\".png", "png")}), 0);
    // With --as, the two words before the path stand in for the folder and file name that b has on
    // disk.
    EXPECT_EQ(RunTool(VELTRANE_RESPACK, {out, root, "--as", "STRINGS", "STRINGS.BIN", b}), 0);
}

}  // namespace
}  // namespace Bootstrapper::Strings
