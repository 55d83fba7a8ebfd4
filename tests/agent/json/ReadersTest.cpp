// Agent reply readers: member tables, change detection, install forms and merged answers.
#include <gtest/gtest.h>

#include "agent/json/RecordReaders.h"
#include "agent/json/ValueReaders.h"
#include "agent/message/ReplyParser.h"
#include "agent/operation/GameResource.h"
#include "agent/support/FakeAgent.h"

namespace {

// Checks the readers that turn the agent's JSON replies into plain records, the rules for uids and
// links, and the merging of a user's answers into a product record. Most cases run literal text
// through Parse and hand the object to one reader. The Read functions fill a record, while the
// Update functions also return whether the stored values changed. The merge tests go further: they
// hold a real product record with its policy handler and watch whether a merge makes the install
// policy due.
json::Object Parse(const std::string& text) {
    json::Object object;
    EXPECT_TRUE(Agent::ReadJsonText(text, object)) << text;
    return object;
}

TEST(AgentProductFields, UpdateMethodTextsMapToNumbers) {
    // The match is exact, case included: "client update" gives 1 but "Client Update" falls through
    // to 2, the number for text that is not recognised, the empty string among it.
    const std::pair<const char*, int> cases[] = {
        {"patch on demand", 0}, {"client update", 1}, {"Client Update", 2}, {"torrent", 2}, {"", 2}};
    for (const auto& [text, method] : cases) {
        Agent::ServerDataValues fresh;
        Agent::ReadProductFields(Parse(std::string("{\"update_method\":\"") + text + "\"}"), fresh);
        EXPECT_EQ(method, fresh.updateMethod) << text;
    }
    Agent::ServerDataValues stored;
    // Starting from 1 makes the fall to 2 count as a change. The next text differs from this one
    // but maps to 2 as well, so it counts as none: the numbers are compared, not the texts.
    stored.updateMethod = 1;
    EXPECT_TRUE(Agent::UpdateProductFields(Parse(R"({"update_method":"new scheme"})"), stored));
    EXPECT_EQ(2, stored.updateMethod);
    EXPECT_FALSE(Agent::UpdateProductFields(Parse(R"({"update_method":"other"})"), stored));
}

TEST(AgentProductFields, ReadsEveryMemberAndIgnoresWrongTypes) {
    Agent::ServerDataValues r;
    // last_played is too large for 32 bits and carries a fraction, so 1700000000123.9 has to
    // arrive as 1700000000123.
    Agent::ReadProductFields(Parse(R"({"install_dir":"/opt/VLTQ","local_version":"1.0.0.1",
        "current_version":"1.0.0.2","selected_locale":"enUS","supports_multibox":true,
        "display_locales":["enUS","deDE"],"installed_locales":["enUS"],"playable":true,"needs_rebase":true,
        "last_played":1700000000123.9,"background_download_available":true,"background_download_complete":true,
        "update_progress":0.5,"download_complete":true,"patch_application_complete":true,
        "installed":false})"),
                             r);
    EXPECT_EQ("/opt/VLTQ", r.installDir);
    EXPECT_EQ("1.0.0.1", r.localVersion);
    EXPECT_EQ("1.0.0.2", r.currentVersion);
    EXPECT_EQ("enUS", r.selectedLocale);
    EXPECT_TRUE(r.supportsMultibox && r.playable && r.needsRebase && r.backgroundDownloadAvailable &&
                r.backgroundDownloadComplete && r.downloadComplete && r.patchApplicationComplete);
    EXPECT_EQ((std::vector<std::string>{"enUS", "deDE"}), r.displayLocales);
    EXPECT_EQ(1700000000123, r.lastPlayed);
    EXPECT_EQ(0.5, r.updateProgress);
    EXPECT_FALSE(r.installed);  // never read from a reply

    // A string for a flag, a number for a string and a string for a number are all passed over.
    // The stored values stay and the update reports no change.
    EXPECT_FALSE(
        Agent::UpdateProductFields(Parse(R"({"playable":"yes","install_dir":7,"last_played":"1"})"), r));
    EXPECT_TRUE(r.playable);
}

TEST(AgentProductFields, StringListsClearOnEveryArray) {
    Agent::ServerDataValues r;
    r.displayLocales = {"enUS"};
    std::vector<std::string> list = {"x"};
    // An array clears the list before its elements are read, so [1,2] returns false and still
    // leaves the list empty. A caller must not take false to mean that the list was left alone.
    EXPECT_FALSE(Agent::ReadStringArray(Parse(R"({"display_locales":[1,2]})"), "display_locales", list));
    EXPECT_TRUE(list.empty());
    list = {"x"};
    EXPECT_TRUE(Agent::ReadStringArray(Parse(R"({"display_locales":[]})"), "display_locales", list));
    EXPECT_TRUE(list.empty());
    list = {"x"};
    // A member that is no array is refused before anything is cleared, so "x" survives.
    EXPECT_FALSE(Agent::ReadStringArray(Parse(R"({"display_locales":"enUS"})"), "display_locales", list));
    EXPECT_EQ(std::vector<std::string>{"x"}, list);
    // The update goes by what became of the list, not by the reader's result: enUS is gone, which
    // is a change, although the array held no usable string.
    EXPECT_TRUE(Agent::UpdateProductFields(Parse(R"({"display_locales":[1,2]})"), r));
    EXPECT_TRUE(r.displayLocales.empty());
}

TEST(AgentProgressFields, RepeatedReplyIsNoChangeButKeepsThePreviousError) {
    Agent::InstallProgressValues p;
    const json::Object reply = Parse(R"({"state":1001,"error":5,"progress":0.25,"thresholds":[0.25,0.5],
        "error_details":{"file":"a"},"download_total":[10,20],"size":123.7})");
    EXPECT_TRUE(Agent::UpdateProgressFields(reply, p));
    // Reading an error moves the stored code into previousErrorCode first. Here the old code was 0
    // and the new one is 5.
    EXPECT_EQ(0, p.previousErrorCode);
    EXPECT_EQ(5, p.errorCode);
    EXPECT_EQ(123, p.size);
    // The same reply again is no change, yet the 5 now moves into previousErrorCode too. That
    // shift stays out of the return value, so code that looks for a new error must compare the two
    // codes.
    EXPECT_FALSE(Agent::UpdateProgressFields(reply, p));
    EXPECT_EQ(5, p.previousErrorCode);
    // The next three replies carry one member apiece, so each result belongs to that member. Lists
    // and error details are compared by content: a shorter list or another file name is enough.
    EXPECT_TRUE(Agent::UpdateProgressFields(Parse(R"({"thresholds":[0.25]})"), p));
    EXPECT_TRUE(Agent::UpdateProgressFields(Parse(R"({"error_details":{"file":"b"}})"), p));
    EXPECT_TRUE(Agent::UpdateProgressFields(Parse(R"({"error":7})"), p));
    EXPECT_EQ(5, p.previousErrorCode);
    EXPECT_EQ(7, p.errorCode);
}

TEST(AgentStringMap, StopsAtTheFirstNonString) {
    std::map<std::string, std::string> map = {{"old", "x"}};
    // The old entry is cleared, "a" is stored, the number under "b" ends the read, and "c" is not
    // reached. What remains is a partial map, marked by the false result.
    EXPECT_FALSE(Agent::ReadStringMap(Parse(R"({"d":{"a":"1","b":2,"c":"3"}})"), "d", map));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), map);
}

TEST(AgentInstallForm, SectionsReadInOrderAndStopAtAFailure) {
    // These two presets show how far a failed read gets: sections stored before the failure hold
    // new values, and the language choices and finalized keep what is set here.
    Agent::InstallFormValues form;
    form.languageQuestion.choices = {"frFR"};
    form.finalized = true;
    // The game_dir section has a default but neither a required_space nor a game_dir. The read
    // returns false with eula and tome_path already stored, so a failed read leaves the form half
    // updated.
    EXPECT_FALSE(
        Agent::ReadInstallForm(Parse(R"({"eula":{"url":"http://vltq.test/eula","eula":true,"error":3},
        "tome_path":{"tome_path":"/media/disc","error":4},"game_dir":{"default":"/opt/g"},
        "language":{"list":["enUS"]},"finalized":false})"),
                               form));
    EXPECT_EQ("http://vltq.test/eula", form.eulaQuestion.url);
    EXPECT_TRUE(form.eulaQuestion.eula);
    EXPECT_EQ(3, form.eulaQuestion.errorCode);
    EXPECT_EQ("/media/disc", form.tomeQuestion.tomePath);
    EXPECT_EQ(std::vector<std::string>{"frFR"}, form.languageQuestion.choices);
    EXPECT_TRUE(form.finalized);
}

TEST(AgentInstallForm, AbsentSectionsTakeDefaults) {
    Agent::InstallFormValues form;
    // Stale values in sections the next reply leaves out. A successful read has to reset them, or
    // answers from an earlier form would show up in a later one.
    form.eulaQuestion.eula = true;
    form.languageQuestion.defaults = {"x"};
    EXPECT_TRUE(Agent::ReadInstallForm(Parse(R"({"game_dir":{"required_space":1048576.0,"game_dir":"/opt/g",
        "replace_install":true,"warning":2},"finalized":true})"),
                                       form));
    EXPECT_FALSE(form.eulaQuestion.eula);
    EXPECT_TRUE(form.languageQuestion.defaults.empty());
    EXPECT_EQ(1048576, form.gameDirQuestion.requiredSpace);
    EXPECT_EQ("/opt/g", form.gameDirQuestion.gameDir);
    EXPECT_TRUE(form.gameDirQuestion.replaceInstall);
    EXPECT_EQ(2, form.gameDirQuestion.warningCode);
    EXPECT_TRUE(form.finalized);

    // A section that is present must be an object, and a language list must hold strings. An empty
    // list passes, as the third call shows.
    EXPECT_FALSE(Agent::ReadInstallForm(Parse(R"({"eula":[1]})"), form));
    EXPECT_FALSE(Agent::ReadInstallForm(Parse(R"({"language":{"list":[1]}})"), form));
    EXPECT_TRUE(Agent::ReadInstallForm(Parse(R"({"language":{"list":[],"default":["enUS"]}})"), form));
    EXPECT_EQ(std::vector<std::string>{"enUS"}, form.languageQuestion.defaults);
    // The last reply has no finalized member, so the flag set by the first read does not carry
    // over.
    EXPECT_FALSE(form.finalized);
}

TEST(AgentServerData, EveryFieldButStateKnownCounts) {
    Agent::ServerDataValues a, b;
    // stateKnown is left out of the comparison, so a record that differs in nothing else counts as
    // equal. One installed locale then tips the result.
    b.stateKnown = true;
    EXPECT_FALSE(Agent::ServerDataDiffers(a, b));
    b.installedLocales = {"enUS"};
    EXPECT_TRUE(Agent::ServerDataDiffers(a, b));

    Agent::GameData data("VLTQ");
    // Holds the record from before the replacement, to tell a new record from one edited in place.
    Agent::Scoped<Agent::ServerData> before = data.serverData;
    // False means that no compared field changed, not that nothing was done: a new record with
    // stateKnown set has still taken the old one's place.
    EXPECT_FALSE(Agent::ReplaceServerDataIfChanged(a, data));
    EXPECT_TRUE(data.serverData->stateKnown);
    EXPECT_FALSE(before->stateKnown);  // the record a listener may hold is never changed
    EXPECT_TRUE(Agent::ReplaceServerDataIfChanged(b, data));
    EXPECT_EQ(std::vector<std::string>{"enUS"}, data.serverData->installedLocales);
}

TEST(AgentValueReaders, Int64TruncatesTowardZero) {
    // Fractions are dropped toward zero, so -2.9 gives -2 and not -3. Values beyond the 64-bit
    // range stop at its limits, since converting such a double directly is undefined in C++.
    const std::pair<const char*, int64_t> cases[] = {
        {"{\"v\":2.9}", 2}, {"{\"v\":-2.9}", -2}, {"{\"v\":1e30}", INT64_MAX}, {"{\"v\":-1e30}", INT64_MIN}};
    for (const auto& [text, expected] : cases) {
        int64_t value = 0;
        EXPECT_TRUE(Agent::ReadInt64(Parse(text), "v", value)) << text;
        EXPECT_EQ(expected, value) << text;
    }
    int64_t value = 5;
    EXPECT_FALSE(Agent::ReadInt64(Parse(R"({"v":"1"})"), "v", value));
    EXPECT_EQ(5, value);
}

TEST(AgentValueReaders, OperationsListTakesEachFirstStringMember) {
    // Five entries give two results. The 3 is no object and {} has no member. {"n":1,"x":"/y"}
    // gives nothing either: its first member is a number, and the string after it is not looked
    // for.
    const auto list = Agent::ReadOperationsList(Parse(
        R"({"operations":[{"install":"/install/7"},3,{"n":1,"x":"/y"},{},{"gamesession":"/gs/1","b":"c"}]})"));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("install", list[0].first);
    EXPECT_EQ("/install/7", list[0].second);
    EXPECT_EQ("gamesession", list[1].first);
}

TEST(AgentPaths, UidsWithPathCharactersAreRefused) {
    // A single dot and underscores are fine inside a uid, while the two dots of "a..b" in the next
    // list are not.
    for (const char* uid :
         {"VLTQMTBTS", "quillmarch", "qma_undetermined_7", "a.b", "veltrane_update_agent"}) {
        EXPECT_TRUE(Agent::IsPathSafeUid(uid)) << uid;
    }
    // A uid becomes part of a request path, where a slash, ?, # or % would change which resource
    // is addressed.
    for (const char* uid : {"", "a/b", "a?b", "a#b", "a%2f", "..", "a..b", "a b", "a\\b", "a\nb"}) {
        EXPECT_FALSE(Agent::IsPathSafeUid(uid)) << uid;
    }
}

TEST(AgentPaths, OnlyPathsOnTheAgentAreLinks) {
    // Links are looser than uids: a query is allowed, and "/a..b" passes because the two dots are
    // not a whole path segment.
    for (const char* link : {"/game/VLTQ", "/install/12", "/", "/gamesession?id=3", "/a..b"}) {
        EXPECT_TRUE(Agent::IsAgentPath(link)) << link;
    }
    // Two leading slashes would name another host. "/x/..?y" shows that a segment also ends at the
    // question mark, so the two dots in front of it are still found.
    for (const char* link : {"", "game/VLTQ", "//vltq.test/game", "http://127.0.0.1:1/game", "/game/../agent",
                             "/..", "/a b", "/a\\b", "/a#b", "/x/..?y"}) {
        EXPECT_FALSE(Agent::IsAgentPath(link)) << link;
    }
    std::string link = "kept";
    // The parsed object is a temporary that lives until the end of the full expression, which is
    // long enough for the member taken from it to be read.
    EXPECT_FALSE(Agent::ReadGameLink(Parse(R"({"m":{"link":"http://vltq.test/game"}})")["m"], link));
    EXPECT_FALSE(Agent::ReadGameLink(Parse(R"({"m":{"link":7}})")["m"], link));
    EXPECT_EQ("kept", link);
    EXPECT_TRUE(Agent::ReadGameLink(Parse(R"({"m":{"link":"/game/x"}})")["m"], link));
    EXPECT_EQ("/game/x", link);
}

TEST(AgentBodies, UidsAreEscapedInHandBuiltBodies) {
    EXPECT_EQ("{\"uid\":\"VLTQ\"}", Agent::MakeUidBody("VLTQ"));
    // Unescaped, this uid would close its string and add a second member "x". One member holding
    // the same text shows that the quotes and the backslash were escaped.
    const std::string body = Agent::MakeUidBody("a\",\"x\":\"\\");
    json::Object object = Parse(body);
    EXPECT_EQ(1u, object.size());
    EXPECT_EQ("a\",\"x\":\"\\", object["uid"].CastTo<json::String>().Value());
}

TEST(AgentReplies, EmptyBodyIsAnEmptyObjectAndJunkFails) {
    Agent::AgentResponse response;
    json::Object reply;
    // The stale name shows that the list is emptied even when the body has no bytes to parse.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(Agent::ParseReply(response, reply, names));
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(names.empty());
    // Valid JSON is not enough, since an array and null fail too. So do a cut-off object, text
    // after a complete one, and a byte that cannot occur in UTF-8.
    for (const char* text : {"[1]", "{", "null", "{\"a\":1} x", "\xff"}) {
        (void)response.body.Resize(static_cast<uint32_t>(strlen(text)));
        memcpy(response.body.Data(), text, strlen(text));
        EXPECT_FALSE(Agent::ParseReply(response, reply, names)) << text;
    }
    const std::string ok = R"({"b":1,"a":2})";
    (void)response.body.Resize(static_cast<uint32_t>(ok.size()));
    memcpy(response.body.Data(), ok.data(), ok.size());
    EXPECT_TRUE(Agent::ParseReply(response, reply, names));
    // Names come back in the order of the reply, "b" before "a", not sorted.
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names);
}

// Merged answers and the change mask, on a real product record.
class AgentMergeParsedData : public ::testing::Test {
protected:
    AgentMergeParsedData()
        : m_handler(Agent::MakeScoped<Agent::PolicyHandler>(m_clock)),
          m_resource(Agent::GameResource::Create("VLTQ", m_handler, false)) {}
    // Members are destroyed after this body has run, so the handler is emptied while the clock and
    // the product record still exist.
    ~AgentMergeParsedData() override { m_handler->Clear(); }

    // True when the merge made the install operation's policy due.
    bool MergeTriggers(const std::string& text) {
        Agent::Scoped<Agent::Operation> install = m_resource->GetOperation(Agent::AGENT_OP_INSTALL, true);
        Agent::Scoped<Agent::Policy> policy = m_handler->FindPolicy(install->GetPolicyName());
        // Ends any run still marked due, so that m_due afterwards can come only from the merge.
        m_handler->FinishRun(*policy);
        m_clock.AdvanceMs(10);
        m_resource->MergeParsedData(Parse(text));
        return policy->m_due;
    }
    // Looks the record up on every call, because a merge puts a new one in place. The reference
    // should not be kept across a merge.
    const Agent::LocalRequestInfo& Answers() { return *m_resource->GetGameData()->localRequest; }

    // Members are built in this order: the handler is given the clock, and the product record is
    // given the handler.
    agent_test::FakeClock m_clock;
    Agent::Scoped<Agent::PolicyHandler> m_handler;
    Agent::Scoped<Agent::GameResource> m_resource;
};

TEST_F(AgentMergeParsedData, MaskDecidesTheTrigger) {
    EXPECT_TRUE(MergeTriggers(R"({"eula":true})"));
    EXPECT_FALSE(MergeTriggers(R"({"eula":true})"));  // unchanged
    // Some answers are stored without waking the install: the level becomes 2, but the policy is
    // not due.
    EXPECT_FALSE(MergeTriggers(R"({"expansionLevel":2})"));
    EXPECT_EQ(2, Answers().expansionLevel);
    // Being present with the right type is what counts here, not being true: false triggers the
    // policy, the string "yes" does not.
    EXPECT_TRUE(MergeTriggers(R"({"force_interrupt":false})"));
    EXPECT_FALSE(MergeTriggers(R"({"force_interrupt":"yes"})"));
    EXPECT_TRUE(MergeTriggers(R"({"game_dir":"/opt/VLTQ","shortcut":"all"})"));
    EXPECT_EQ("/opt/VLTQ", Answers().gameDir);
    EXPECT_EQ("all", Answers().shortcut);
}

TEST_F(AgentMergeParsedData, LanguagesAndTomeSources) {
    EXPECT_TRUE(MergeTriggers(R"({"add_language":"deDE"})"));
    EXPECT_FALSE(MergeTriggers(R"({"add_language":"deDE"})"));
    EXPECT_TRUE(MergeTriggers(R"({"add_language":"frFR"})"));
    // The list holds deDE and frFR by now. Adding deDE changes nothing, removing it leaves frFR
    // alone, and that difference triggers the policy.
    EXPECT_TRUE(MergeTriggers(R"({"add_language":"deDE","remove_language":"deDE"})"));
    EXPECT_EQ(std::vector<std::string>{"frFR"}, Answers().languages);

    // With both members in one answer tome_path wins, and installSource becomes 1. A lone
    // tome_torrent sets it to 0.
    EXPECT_TRUE(MergeTriggers(R"({"tome_path":"/media/disc","tome_torrent":"/t"})"));
    EXPECT_EQ("/media/disc", Answers().tomePath);
    EXPECT_EQ(1, Answers().installSource);
    EXPECT_TRUE(MergeTriggers(R"({"tome_torrent":"/media/disc"})"));  // same path, other source
    EXPECT_EQ(0, Answers().installSource);
}

TEST_F(AgentMergeParsedData, ListenersKeepTheirAnswers) {
    // Stands for a listener that took the answers earlier. The merge must leave this record as it
    // was and publish its result in another.
    Agent::Scoped<Agent::LocalRequestInfo> held = m_resource->GetGameData()->localRequest;
    m_resource->MergeParsedData(Parse(R"({"primary_language":"enUS"})"));
    EXPECT_TRUE(held->primaryLanguage.empty());
    EXPECT_EQ("enUS", Answers().primaryLanguage);
}

}  // namespace
