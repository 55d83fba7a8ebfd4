// The locator over folder layouts in a temporary root: folders and their invalidation, the locale sources,
// installed builds, the setup archive and disc media.
#include "bootstrapper/locator/Locator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "bootstrapper/locator/KnownFolders.h"
#include "bootstrapper/locator/LocatorFixture.h"
#include "support/LogCapture.h"
#include "tessary/format/ArchiveFormat.h"

namespace locator_test {
namespace {

using Bootstrapper::Locator;

TEST(KnownFolders, TableNamesEveryFolderAndFollowsTheTestRoot) {
    const auto& table = Bootstrapper::KnownFolderTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[0].linuxPath, "/var/lib");
    EXPECT_STREQ(table[1].linuxPath, "/proc/self/exe");
    // The root ends in a slash and the table path starts with one; the result must have a single
    // slash between them.
    Bootstrapper::SetKnownFolderRootForTesting("/tmp/veltrane-root/");
    EXPECT_EQ(Bootstrapper::GetKnownFolder(Bootstrapper::KnownFolder::CommonAppData),
              "/tmp/veltrane-root/var/lib");
    // An empty root brings back the real paths. This test has no fixture to do that for it, so
    // leaving the root set would carry over into later tests.
    Bootstrapper::SetKnownFolderRootForTesting("");
    EXPECT_EQ(Bootstrapper::GetKnownFolder(Bootstrapper::KnownFolder::CommonAppData), "/var/lib");
    // Only checked for being non-empty, because the path depends on where the test program lies.
    EXPECT_FALSE(Bootstrapper::GetKnownFolder(Bootstrapper::KnownFolder::OwnExecutable).empty());
}

// No setter is called here, so everything expected comes from the constructor and the executable
// path in the context.
TEST_F(LocatorFixture, ConstructionDerivesTheFoldersBelowCommonData) {
    Locator& l = Make();
    EXPECT_EQ(l.GetExecutableFolder(), m_downloads);
    EXPECT_EQ(l.GetExecutableName(), "Krennoth Saga Setup");
    EXPECT_EQ(l.GetBaseFolder(), CommonData() + "/Quillmarch");
    EXPECT_EQ(l.GetSetupFolder(), CommonData() + "/Quillmarch/Setup");
    EXPECT_EQ(l.GetAgentFolder(), CommonData() + "/Quillmarch/Agent");
    EXPECT_EQ(l.GetAgentExecutablePath(), CommonData() + "/Quillmarch/Agent/Agent.exe");
    // Exactly one call during construction, with the agent folder and 2368, the last part of the
    // built-in version checked below.
    EXPECT_EQ(m_crashConfigurations, std::vector<std::string>{CommonData() + "/Quillmarch/Agent 2368"});
    const auto paths = l.GetPermissionCheckPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].path, CommonData() + "/Quillmarch");
    // The depths differ per path and are passed on: the worker test expects the same -1 and 2 in
    // its permission repair calls.
    EXPECT_EQ(paths[0].depth, -1);
    EXPECT_EQ(paths[1].path, CommonData() + "/Veltrane Entertainment");
    EXPECT_EQ(paths[1].depth, 2);
    EXPECT_EQ(Locator::GetBuiltInVersion(), "1.11.4.2368");
}

TEST_F(LocatorFixture, ForcedFoldersSurviveDerivedOnes) {
    Locator& l = Make();
    // The setup folder is forced before the base folder changes. The new base would otherwise
    // derive a new setup folder; the agent folder, not forced yet, does follow it to
    // "/srv/qm/Agent".
    l.SetSetupDir("/srv/setup", true);
    l.SetBaseDir("/srv/qm", true);
    EXPECT_EQ(l.GetSetupFolder(), "/srv/setup");
    EXPECT_EQ(l.GetAgentFolder(), "/srv/qm/Agent");
    // An apps folder found later does not replace the forced base folder.
    l.SetBaseDir("/home/player/Apps/Quillmarch", false);
    EXPECT_EQ(l.GetBaseFolder(), "/srv/qm");
    EXPECT_TRUE(l.IsBaseFolderForced());

    // Drops the entries made so far, so the check below counts only the two calls that follow: one
    // entry for the forced folder, none for the ignored one.
    m_crashConfigurations.clear();
    l.SetAgentDir("/srv/agent", true);
    l.SetAgentDir("/elsewhere/agent", false);
    EXPECT_EQ(l.GetAgentFolder(), "/srv/agent");
    // The executable path follows the folder on every call.
    EXPECT_EQ(l.GetAgentExecutablePath(), "/srv/agent/Agent.exe");
    EXPECT_EQ(m_crashConfigurations, std::vector<std::string>{"/srv/agent 2368"});
}

TEST_F(LocatorFixture, SetupFolderCachesAndTheirInvalidation) {
    Locator& l = Make();
    // These first questions fill the caches that the later folder change has to drop.
    EXPECT_EQ(l.GetSetupProductFolder(), CommonData() + "/Quillmarch/Setup/krennoth");
    EXPECT_EQ(l.GetSetupExecutablePath(),
              CommonData() + "/Quillmarch/Setup/krennoth/Krennoth Saga Setup.exe");
    // Both values are stored by hand so that their loss shows. After the folder change they read
    // as -1 and the empty string, the answers for nothing known.
    l.SetInstalledSetupBuild(2300);
    l.SetSetupPackagePath("/x/SetupWin.tsr");
    // Not forced, yet it takes effect, because no forced setup folder was set before it.
    l.SetSetupDir("/srv/setup", false);
    EXPECT_EQ(l.GetInstalledSetupBuild(), -1);
    EXPECT_EQ(l.GetSetupPackagePath(), "");
    EXPECT_EQ(l.GetSetupProductFolder(), "/srv/setup/krennoth");

    Bootstrapper::SetSuperstrapper(true);
    // The product folder was cached by the question above. A new setup folder makes the locator
    // build it again, now with the fixed name in place of the product's uid.
    l.SetSetupDir("/srv/setup2", false);
    EXPECT_EQ(l.GetSetupProductFolder(), "/srv/setup2/super.strapper");
}

TEST_F(LocatorFixture, GameUidIsLowerCaseWithTheLocaleWhenAsked) {
    m_personality.localeSpecificUid = true;
    Locator& l = Make();
    // The uid is built from the locale and cached, so each new locale has to drop it. The suffix
    // is lower-cased as well: "deDE" gives "_dede". The setup product folder uses the same uid and
    // changes with it.
    l.SetLocale("deDE");
    EXPECT_EQ(l.GetGameUid(), "krennoth_dede");
    l.SetLocale("frFR");
    EXPECT_EQ(l.GetGameUid(), "krennoth_frfr");
    EXPECT_EQ(l.GetSetupProductFolder(), CommonData() + "/Quillmarch/Setup/krennoth_frfr");
}

// Each layout is one run: the locale files beside the program, in the setup archive, the settings and the
// detection of another game, in that order.
TEST_F(LocatorFixture, LocaleSourcesInOrder) {
    struct Case {
        const char* name;
        std::string besideProgram;  // "Launcher.db" beside the program; "-" none
        std::string member;         // "Launcher.db" in "SetupWin.tsr" beside the program; "-" none
        std::string defaultLocale;
        std::string detected;
        std::string expected;
    };
    // 1 << 20 is 1,048,576 letters. Each byte would pass as a letter, so it is the length that
    // rules the file out.
    const std::string huge(1 << 20, 'a');
    // Lower sources are often filled with other locales, so the result shows which source won. A
    // value must be exactly four letters: "frFR\n" has five bytes and gives way to the archive's
    // "deDE". Letter case is put right, "FRfr" becoming "frFR". Two computed values are then
    // mapped, enCN to zhCN and enTW to zhTW, the latter even when written "ENTW". In "es\x01S" the
    // escape ends before the S, so that member has four bytes and fails for its content, not its
    // length.
    const Case cases[] = {
        {"file beside the program", "frFR", "deDE", "itIT", "koKR", "frFR"},
        {"letters written xxYY", "FRfr", "-", "", "", "frFR"},
        {"five bytes with a line end", "frFR\n", "deDE", "itIT", "koKR", "deDE"},
        {"not letters", "fr1R", "-", "itIT", "", "itIT"},
        {"path characters", "../a", "-", "itIT", "", "itIT"},
        {"empty file", "", "-", "itIT", "", "itIT"},
        {"huge file", huge, "-", "itIT", "", "itIT"},
        {"archive member", "-", "esES", "itIT", "", "esES"},
        {"archive member too long", "-", "esESx", "itIT", "", "itIT"},
        {"archive member not letters", "-", "es\x01S", "", "", "enUS"},
        {"settings", "-", "-", "itIT", "koKR", "itIT"},
        {"detected", "-", "-", "", "koKR", "koKR"},
        {"fall-back", "-", "-", "", "", "enUS"},
        {"computed enCN", "enCN", "-", "", "", "zhCN"},
        {"computed entw", "-", "-", "ENTW", "", "zhTW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the previous case would win over the sources this case is about. Removing
        // a file that does not exist is no error here.
        std::filesystem::remove(m_downloads + "/Launcher.db");
        std::filesystem::remove(m_downloads + "/SetupWin.tsr");
        if (c.besideProgram != "-") Write(m_downloads + "/Launcher.db", c.besideProgram);
        if (c.member != "-")
            Write(m_downloads + "/SetupWin.tsr", ArchiveOf({Member("Launcher.db", c.member)}));
        // Must come before Make, which takes the pointer to the settings that this call creates.
        DefaultLocale(c.defaultLocale);
        m_personality.detected = c.detected;
        Locator& l = Make();
        EXPECT_EQ(l.GetLocale(), c.expected);
        EXPECT_EQ(l.GetLocale(), c.expected);  // cached
        // Released before the next round removes the archive and replaces the settings this
        // locator points to.
        m_locator.reset();
    }
}

TEST_F(LocatorFixture, DamagedArchiveMemberFallsThrough) {
    Veltrane::Tessary::Build::ArchivePlan plan;
    // The member is stored with the compression and sector checksum flags, so changed bytes can be
    // noticed when it is read.
    plan.files = {
        Member("Launcher.db", "esES", Veltrane::Tessary::BLOCK_ZCOMP | Veltrane::Tessary::BLOCK_SECTOR_CRC)};
    Veltrane::Tessary::Build::BuildLayout layout;
    // The layout reports where the member's stored bytes lie, which the damage below needs.
    std::vector<uint8_t> bytes = Veltrane::Tessary::Build::BuildArchive(plan, &layout);
    ASSERT_EQ(layout.fileOffsets.size(), 1u);
    Write(m_downloads + "/SetupWin.tsr", bytes);
    DefaultLocale("ptBR");
    // The intact archive is read first. This proves that the member is found and readable, so the
    // later fall to "ptBR" can only come from the damage.
    EXPECT_EQ(Make().GetLocale(), "esES");
    m_locator.reset();
    // XOR with a non-zero value changes every byte in the member's stored range. All bytes outside
    // it stay as built, so the archive can still be opened and the member found.
    for (uint64_t i = 0; i < layout.storedSizes[0]; ++i) bytes[layout.fileOffsets[0] + i] ^= 0x5a;
    Write(m_downloads + "/SetupWin.tsr", bytes);
    EXPECT_EQ(Make().GetLocale(), "ptBR");
}

TEST_F(LocatorFixture, SuperstrapperReadsTheGamePathFirstAndDetectionLooksThere) {
    const std::string game = Folder("games/Krennoth");
    Write(game + "/Launcher.db", "ruRU");
    Write(m_downloads + "/Launcher.db", "frFR");
    Locator& l = Make();
    // With the flag off the game path is not a locale source, so the file beside the program wins
    // although both exist.
    l.SetGamePath(game);
    EXPECT_EQ(l.GetLocale(), "frFR");  // not a superstrapper
    Bootstrapper::SetSuperstrapper(true);
    // The same path is given again after the flag changed, and the locale cached by the question
    // above must not survive this.
    l.SetGamePath(game);
    EXPECT_EQ(l.GetLocale(), "ruRU");

    // Detection asks about the game path, else the process folder, else the executable folder.
    std::filesystem::remove(m_downloads + "/Launcher.db");
    // With both files gone, no archive present and no default locale, detection is the one source
    // left before the fall-back.
    std::filesystem::remove(game + "/Launcher.db");
    DefaultLocale("");
    m_personality.detected = "plPL";
    // A new locator has neither a game path nor a process path, so detection starts with the
    // executable folder.
    Locator& m = Make();
    EXPECT_EQ(m.GetLocale(), "plPL");
    // A new process path drops the cached locale, so the next question reaches detection again.
    // Its answer is ignored, since only the recorded folder matters.
    m.SetProcessPath("/media/disc/Krennoth Saga Setup");
    (void)m.GetLocale();
    m.SetGamePath(game);
    (void)m.GetLocale();
    // Three entries in all: the earlier questions were answered from files and never reached
    // detection. The last entry shows that the game path outranks a process path that is still
    // set.
    EXPECT_EQ(m_personality.detectFolders, (std::vector<std::string>{m_downloads, "/media/disc", game}));
}

TEST_F(LocatorFixture, GivenLocaleIsKeptAsSet) {
    // Read from this file, "enCN" would be turned into "zhCN". A locale that was given is neither
    // mapped nor replaced when the process or game path changes.
    Write(m_downloads + "/Launcher.db", "enCN");
    Locator& l = Make();
    l.SetLocale("enCN");
    EXPECT_EQ(l.GetLocale(), "enCN");
    l.SetProcessPath("/media/disc/Krennoth Saga Setup");
    l.SetGamePath("/games");
    EXPECT_EQ(l.GetLocale(), "enCN");
    EXPECT_TRUE(l.IsLocaleForced());
}

TEST_F(LocatorFixture, ProcessPathAndLocaleClearTheirCaches) {
    m_personality.localeSpecificUid = true;
    Write(m_downloads + "/Launcher.db", "deDE");
    const std::string disc = Folder("media/disc");
    Write(disc + "/Launcher.db", "frFR");
    Write(disc + "/Installer Tome 1.TSR", "tome");
    Locator& l = Make();
    EXPECT_EQ(l.GetGameUid(), "krennoth_dede");
    EXPECT_EQ(l.GetPatchUrl(), "http://patch.veltrane.test:1119/patch?deDE");
    EXPECT_EQ(l.GetPatchUrl(), "http://patch.veltrane.test:1119/patch?deDE");
    // Two questions, one call: the second answer came from the cache.
    EXPECT_EQ(m_personality.patchUrlCalls, 1);
    // Without a process path there is no disc folder to search. This empty answer must not stick,
    // since the tome is found once the path is set.
    EXPECT_EQ(l.GetDiscTomePath(), "");

    // One call has to drop the locale and all that depends on it, the uid and the patch URL,
    // together with the tome path. The file itself need not exist; the folder and name are taken
    // from the path.
    l.SetProcessPath(disc + "/Krennoth Saga Setup");
    EXPECT_EQ(l.GetProcessName(), "Krennoth Saga Setup");
    EXPECT_EQ(l.GetProcessFolder(), disc);
    EXPECT_EQ(l.GetLauncherDbPath(), disc + "/Launcher.db");
    EXPECT_EQ(l.GetLocale(), "frFR");
    EXPECT_EQ(l.GetGameUid(), "krennoth_frfr");
    EXPECT_EQ(l.GetPatchUrl(), "http://patch.veltrane.test:1119/patch?frFR");
    EXPECT_EQ(l.GetDiscTomePath(), disc + "/Installer Tome 1.TSR");

    l.SetLocale("koKR");
    EXPECT_EQ(l.GetGameUid(), "krennoth_kokr");
    EXPECT_EQ(l.GetPatchUrl(), "http://patch.veltrane.test:1119/patch?koKR");
    // One call for each of deDE, frFR and koKR.
    EXPECT_EQ(m_personality.patchUrlCalls, 3);
    l.SetLocale("koKR");  // the same value changes nothing
    EXPECT_EQ(l.GetPatchUrl(), "http://patch.veltrane.test:1119/patch?koKR");
    EXPECT_EQ(m_personality.patchUrlCalls, 3);
}

TEST_F(LocatorFixture, GivenPatchUrlOutlivesProcessPathAndLocale) {
    Locator& l = Make();
    // Set before both changes that clear a computed URL. It survives them, and the personality is
    // never asked.
    l.SetGivenPatchUrl("http://patch.veltrane.test:1119/given");
    l.SetProcessPath("/media/disc/Krennoth Saga Setup");
    l.SetLocale("deDE");
    EXPECT_EQ(l.GetPatchUrl(), "http://patch.veltrane.test:1119/given");
    EXPECT_EQ(m_personality.patchUrlCalls, 0);
}

TEST_F(LocatorFixture, HighestInstalledBuild) {
    struct Case {
        const char* name;
        bool agentExe;
        std::vector<std::string> withExe;     // build folders holding "Agent.exe"
        std::vector<std::string> withoutExe;  // build folders without it
        // 1 is retail, 2 beta and 4 ptr, and they can be added together; 0 counts as 1.
        uint32_t mask;
        // -1 when the agent folder holds no "Agent.exe", 0 when it does but no build folder
        // qualifies.
        int32_t expected;
    };
    // If the requested channel has no build, the others count: asking for retail finds beta 12. If
    // it has one, a higher build elsewhere loses, so 4711 wins over 4713. Builds compare as
    // numbers, 100 above 90 and 99, and Agent.200 is out for want of an executable. 2147483648 is
    // one more than an int32_t holds and is skipped, not wrapped. Names starting with "agent" or
    // "AGENT" find nothing.
    const Case cases[] = {
        {"no agent", false, {"Agent.4711"}, {}, 1, -1},
        {"no build folders", true, {}, {}, 1, 0},
        {"only beta, retail asked", true, {"Agent.beta.12"}, {}, 1, 12},
        {"folder without the executable", true, {}, {"Agent.7"}, 1, 0},
        {"retail", true, {"Agent.4711", "Agent.beta.4712", "Agent.ptr.4713"}, {}, 1, 4711},
        {"beta", true, {"Agent.4711", "Agent.beta.4712", "Agent.ptr.4713"}, {}, 2, 4712},
        {"ptr", true, {"Agent.4711", "Agent.beta.4712", "Agent.ptr.4713"}, {}, 4, 4713},
        {"every channel", true, {"Agent.4711", "Agent.beta.4712", "Agent.ptr.4713"}, {}, 7, 4713},
        {"mask 0 is retail", true, {"Agent.4711", "Agent.beta.4712"}, {}, 0, 4711},
        {"highest of a channel", true, {"Agent.90", "Agent.100", "Agent.99"}, {"Agent.200"}, 1, 100},
        {"beyond int32 skipped",
         true,
         {"Agent.99999999999", "Agent.2147483648", "Agent.2147483647"},
         {},
         1,
         INT32_MAX},
        {"no digits", true, {"Agent.beta."}, {}, 2, 0},
        {"not a build name", true, {"Agent.x.y.5", "Agent.5a", "Other.5"}, {}, 7, 0},
        {"prefix ignores case, name does not", true, {"agent.5", "AGENT.beta.6"}, {}, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string agent = CommonData() + "/Quillmarch/Agent";
        // Build folders of earlier rows would otherwise add to this one.
        std::filesystem::remove_all(agent);
        std::filesystem::create_directories(agent);
        if (c.agentExe) Write(agent + "/Agent.exe", "agent");
        for (const std::string& f : c.withExe) Write(agent + "/" + f + "/Agent.exe", "agent");
        for (const std::string& f : c.withoutExe) std::filesystem::create_directories(agent + "/" + f);
        // Its number is above the expected build in every row but the INT32_MAX one, so counting
        // files would show.
        Write(agent + "/Agent.9999", "a file, not a folder");
        Locator& l = Make();
        EXPECT_EQ(l.GetHighestInstalledBuild(c.mask), c.expected);
        // Asking again must give the same result.
        EXPECT_EQ(l.GetHighestInstalledBuild(c.mask), c.expected);
    }
}

TEST_F(LocatorFixture, SetupArchiveCandidatesInOrder) {
    const std::string disc = Folder("media/disc");
    const std::string discArchive = disc + "/SetupWin.tsr";
    const std::string tome = disc + "/Installer Tome 1.TSR";
    const std::string besideProgram = m_downloads + "/SetupWin.tsr";
    const std::string process = disc + "/Krennoth Saga Setup";
    // Every candidate holds another locale, but this test tells them apart by path and log only.
    const std::vector<uint8_t> inner = ArchiveOf({Member("Launcher.db", "deDE")});
    Write(discArchive, ArchiveOf({Member("Launcher.db", "frFR")}));
    // The tome is an archive whose member is itself an archive, so opening it takes two steps.
    Write(tome, ArchiveOf({Veltrane::Tessary::Build::FilePlan{"SetupWin.tsr", inner}}));
    Write(process, ArchiveOf({Member("Launcher.db", "esES")}));
    Write(besideProgram, ArchiveOf({Member("Launcher.db", "itIT")}));
    struct Case {
        const char* name;
        std::vector<std::string> removed;
        bool withProcess;
        std::string expectedName;
        std::vector<std::string> expectedLog;
    };
    const std::string at = "I Setup archive (SetupWin.tsr) opened at ";
    // The rows remove the candidates from the front, so each next one gets its turn: beside the
    // process, the process file itself, within the tome, beside the program. In the "no process
    // path" row the disc files all exist, yet the one beside the program is taken, because the
    // disc is reached only through the process path. The tome row alone logs two lines, and its
    // archive name is the tome's path, not that of the inner archive.
    const Case cases[] = {
        {"beside the process", {}, true, discArchive, {at + discArchive}},
        {"the process itself", {discArchive}, true, process, {at + process}},
        {"within the tome",
         {discArchive, process},
         true,
         tome,
         {"I Setup archive (SetupWin.tsr) opened from within " + tome, at + tome}},
        {"beside the program", {discArchive, process, tome}, true, besideProgram, {at + besideProgram}},
        {"no process path", {}, false, besideProgram, {at + besideProgram}},
        {"none", {discArchive, process, tome, besideProgram}, true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Renamed and not deleted, so that the same files can be put back for the next row.
        for (const std::string& r : c.removed) std::filesystem::rename(r, r + ".away");
        Locator& l = Make();
        // Created after the locator, so the expected lines cover only the process path and the
        // opening.
        testing_support::LogCapture log;
        if (c.withProcess) l.SetProcessPath(process);
        const auto handle = l.OpenSetupArchive();
        // A handle of 0 means that no candidate could be opened, in which case the name is empty
        // too.
        EXPECT_EQ(handle != 0, !c.expectedName.empty());
        EXPECT_EQ(l.GetSetupArchiveName(), c.expectedName);
        // Asked before the log is compared: opening again would add lines, or give another handle.
        EXPECT_EQ(l.OpenSetupArchive(), handle);  // kept open, not opened again
        EXPECT_EQ(log.Lines(), c.expectedLog);
        // Closes the archive before the files get their names back.
        m_locator.reset();
        for (const std::string& r : c.removed) std::filesystem::rename(r + ".away", r);
    }
}

TEST_F(LocatorFixture, NestedArchiveServesItsMembers) {
    const std::string disc = Folder("media/disc");
    // This is the only "Launcher.db" in the layout, and the settings have no default locale.
    // "deDE" can therefore only come from the inner archive, read through the tome that contains
    // it.
    const std::vector<uint8_t> inner = ArchiveOf({Member("Launcher.db", "deDE")});
    Write(disc + "/Installer Tome 1.TSR",
          ArchiveOf({Veltrane::Tessary::Build::FilePlan{"SetupWin.tsr", inner}}));
    Locator& l = Make();
    l.SetProcessPath(disc + "/Krennoth Saga Setup");
    EXPECT_EQ(l.GetLocale(), "deDE");
    // A new process path closes the archive and forgets its name.
    l.SetProcessPath("/nowhere/Krennoth Saga Setup");
    // The new folder does not exist and nothing lies beside the program, so a name here could only
    // be left over from the tome.
    EXPECT_EQ(l.GetSetupArchiveName(), "");
}

TEST_F(LocatorFixture, SetupArchiveHasClientFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> members;  // "-": no archive
        bool expected;
    };
    // Members count when their name starts with the "Quillmarch" folder, at any depth below it.
    // The last row has that word in a file name under another folder, which is not enough.
    const Case cases[] = {
        {"no archive", {"-"}, false},
        {"client files", {"Quillmarch\\Krennoth.exe", "Launcher.db"}, true},
        {"client sub-folder", {"Quillmarch\\Data\\base.vrd"}, true},
        {"other files only", {"Launcher.db", "Other\\Quillmarch.txt"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_downloads + "/SetupWin.tsr");
        // Reads the first entry unconditionally, so every row needs at least one member or the
        // "-".
        if (c.members[0] != "-") {
            std::vector<Veltrane::Tessary::Build::FilePlan> files;
            // Only names matter to the question, so the contents are a single letter.
            for (const std::string& m : c.members) files.push_back(Member(m, "x"));
            Write(m_downloads + "/SetupWin.tsr", ArchiveOf(files));
        }
        Locator& l = Make();
        EXPECT_EQ(l.SetupArchiveHasClientFiles(), c.expected);
        // The second question must agree with the first.
        EXPECT_EQ(l.SetupArchiveHasClientFiles(), c.expected);
        m_locator.reset();
    }
}

TEST_F(LocatorFixture, DetectMedia) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // in the media folder
        std::string givenTome;           // relative to the media folder
        bool noMedia;
        bool discId;
        std::string tome;  // relative; "" none
        int32_t kind;
    };
    // Kind 2 stands for a tome ending in ".TSRE", in either letter case; all else is 1, including
    // no tome at all. A disc.id counts as media and leaves the tome path empty although a tome
    // lies beside it. A given tome may have any name. If it is missing its path is kept and the
    // medium counts as absent, even with a usable tome in the folder.
    const Case cases[] = {
        {"nothing", {}, "", true, false, "", 1},
        {"disc.id", {"disc.id", "Installer Tome 1.TSRE"}, "", false, true, "", 1},
        {"extended tome preferred",
         {"Installer Tome 1.TSR", "Installer Tome 1.TSRE"},
         "",
         false,
         false,
         "Installer Tome 1.TSRE",
         2},
        {"plain tome", {"Installer Tome 1.TSR"}, "", false, false, "Installer Tome 1.TSR", 1},
        {"given extended tome",
         {"installer tome 1.tsre"},
         "installer tome 1.tsre",
         false,
         false,
         "installer tome 1.tsre",
         2},
        {"given tome of another name", {"Other.TSR"}, "Other.TSR", false, false, "Other.TSR", 1},
        {"given tome missing", {"Installer Tome 1.TSR"}, "Gone.TSR", true, false, "Gone.TSR", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a folder named after it, so no row sees the files of another.
        const std::string media = Folder(std::string("media/") + c.name);
        for (const std::string& f : c.files) Write(media + "/" + f, "x");
        Locator& l = Make();
        l.SetMediaDir(media);
        if (!c.givenTome.empty()) l.SetTomePath(media + "/" + c.givenTome);
        l.DetectMedia();
        // Detecting twice must leave the same result, even though the first call may have stored a
        // tome path that the second then finds set.
        l.DetectMedia();
        EXPECT_EQ(l.HasNoMedia(), c.noMedia);
        EXPECT_EQ(l.IsDiscIdPresent(), c.discId);
        EXPECT_EQ(l.GetTomePath(), c.tome.empty() ? "" : media + "/" + c.tome);
        EXPECT_EQ(l.GetTomeKind(), c.kind);
        m_locator.reset();
    }
}

TEST_F(LocatorFixture, MediaFolderDefaultsToTheProcessFolder) {
    const std::string disc = Folder("media/disc");
    Write(disc + "/disc.id", "1");
    Locator& l = Make();
    // No media folder is given, so detection takes the folder of the process path and GetMediaDir
    // reports it afterwards.
    l.SetProcessPath(disc + "/Krennoth Saga Setup");
    l.DetectMedia();
    EXPECT_EQ(l.GetMediaDir(), disc);
    EXPECT_FALSE(l.HasNoMedia());
}

TEST_F(LocatorFixture, InstallInformationFromSetupDb) {
    struct Case {
        std::string text;  // "-": no file
        std::string expected;
    };
    // The first line with either key wins, not one key over the other: expansion 3 comes before
    // majorinstallver 9 and is returned. Blanks around the equals sign and the line end are
    // dropped, but a trailing blank stays, so " 4.2 \r\n" gives "4.2 ". In the last row more than
    // two million bytes precede a valid key, and the answer is empty.
    const Case cases[] = {
        {"-", ""},
        {"name = Krennoth\nexpansion = 3\nmajorinstallver=9\n", "3"},
        {"majorinstallver  =   4.2 \r\nexpansion=1\r\n", "4.2 "},
        {"nothing here\n", ""},
        {std::string(2 << 20, 'x') + "\nexpansion=5\n", ""},
    };
    for (const Case& c : cases) {
        const std::string media = Folder("media/setupdb");
        std::filesystem::remove(media + "/Setup.db");
        if (c.text != "-") Write(media + "/Setup.db", c.text);
        Locator& l = Make();
        // This empty answer must not be kept, since the next question after the media folder is
        // set has to read the file.
        EXPECT_EQ(l.GetInstallInformation(), "");  // no media folder yet
        l.SetMediaDir(media);
        EXPECT_EQ(l.GetInstallInformation(), c.expected);
        m_locator.reset();
    }
}

TEST(FindServiceAppsFolder, LastOccurrenceWithoutRegardToCase) {
    struct Case {
        std::string path;
        std::optional<size_t> expected;
    };
    // The result is the offset of the slash before "Apps": "/home/player" has 12 characters, hence
    // 12. In the third path the first match is at 0 and the last follows the 18 characters of
    // "/Apps/Quillmarch/x". The last path has no slash in front, so nothing matches.
    const Case cases[] = {
        {"/home/player/Apps/Quillmarch/Setup", 12},
        {"/home/player/apps/QUILLMARCH", 12},
        {"/Apps/Quillmarch/x/Apps/Quillmarch/y", 18},
        {"/home/player/Downloads", std::nullopt},
        {"Apps/Quillmarch", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Bootstrapper::FindServiceAppsFolder(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace locator_test
