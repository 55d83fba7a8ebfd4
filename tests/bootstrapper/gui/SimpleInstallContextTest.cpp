/*
 * Checks how an install context gathers answers to an agent's form and hands them to the agent
 * client. RequestInstallForm either fills in missing answers itself or posts the form to the host;
 * setters mark the answers as changed, and WaitForAnswers hands them over until acceptance, quit
 * or an agent error ends it. FakeHost, FakeAgentClient and FakeClock replace the controller, the
 * agent and the wall clock. The re-send time is shared by all contexts in the process, so the
 * fixture resets it around each test, and tests of the wait run it on a second thread.
 */
#include "bootstrapper/gui/SimpleInstallContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "bootstrapper/gui/FakeAgentClient.h"
#include "bootstrapper/gui/UIState.h"

namespace Bootstrapper {
namespace {

using Testing::FakeAgentClient;

// A controller that keeps posted closures until the test runs them.
class FakeHost : public InstallFormHost {
public:
    // Closures are queued and not run, so a test can tell what was posted from what has taken
    // effect. The lock is needed because a context may post from a thread other than the one that
    // runs the queue.
    void Post(std::function<void()> closure) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(closure));
    }
    bool IsQuitRequested() const override { return quit.load(); }
    void SetPendingUIState(int32_t state) override { pendingState = state; }
    void ShowInstallForm(const InstallFormInfo& info) override { shown.push_back(info); }

    // Takes the whole queue under the lock and runs it after releasing it. A closure that posts
    // again therefore does not deadlock on the mutex, and its new item waits for the next call.
    // The returned count lets tests assert that a form was shown (1) or not (0).
    size_t RunPosted() {
        std::deque<std::function<void()>> items;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            items.swap(m_queue);
        }
        for (auto& item : items) item();
        return items.size();
    }

    // Atomic because the waiting thread reads it while the test thread sets it to end the wait.
    std::atomic<bool> quit{false};
    int32_t pendingState = 0;
    std::vector<InstallFormInfo> shown;

private:
    std::mutex m_lock;
    std::deque<std::function<void()>> m_queue;
};

// A wall clock the test moves.
struct FakeClock {
    // Counts nanoseconds, so it starts at 1000 s, and adding 5'000'000'001 moves it just past five
    // seconds. Atomic because the waiting thread reads it while the test moves it.
    std::atomic<Veltrane::Time::Timestamp> now{1'000'000'000'000};
    SimpleInstallContext::Clock Get() {
        // The closure captures this, so the clock must outlive every context that was given it.
        // The fixture holds it as a member and the contexts are locals of the test body, which are
        // destroyed first.
        return [this] { return now.load(); };
    }
};

class SimpleInstallContextTest : public ::testing::Test {
protected:
    // The re-send time is static. Without a reset, a time left by one test would decide whether
    // the next one sees a re-send, and results would depend on test order.
    void SetUp() override { SimpleInstallContext::ResetResendTime(); }
    void TearDown() override { SimpleInstallContext::ResetResendTime(); }

    // The context keeps pointers to the fixture's client and host, so it must not outlive the
    // fixture. An empty tomePath selects the network source, any other the disc.
    SimpleInstallContext Make(const std::string& tomePath = "") {
        return SimpleInstallContext(tomePath, &m_client, &m_host, "quillmarch",
                                    "https://patch.veltrane.test/patch", "QMC", "enUS", "eu", m_clock.Get());
    }

    static Agent::Scoped<Agent::InstallForm> Form(const Agent::InstallFormValues& values) {
        return Agent::Scoped<Agent::InstallForm>(new Agent::InstallForm(values));
    }

    // A form every question of which is already answered, so it needs the user.
    static Agent::InstallFormValues CompleteForm() {
        Agent::InstallFormValues values;
        values.gameDirQuestion.gameDir = "/opt/games/Quillmarch";
        values.gameDirQuestion.defaultPath = "/opt/games";
        values.gameDirQuestion.dirName = "Quillmarch";
        // The product is 536,870,912, which still fits an int. A value of 2 GiB or more written
        // this way would overflow before being stored.
        values.gameDirQuestion.requiredSpace = 512 * 1024 * 1024;
        // A non-zero code shows that a form with an error still goes to the user, and that the
        // code passes through unchanged.
        values.gameDirQuestion.errorCode = 801;
        values.languageQuestion.languages = {"enUS"};
        values.eulaQuestion.eula = true;
        return values;
    }

    FakeAgentClient m_client;
    FakeHost m_host;
    FakeClock m_clock;
};

TEST_F(SimpleInstallContextTest, ConstructionAndGetters) {
    SimpleInstallContext network = Make();
    EXPECT_EQ(network.GetUid(), "quillmarch");
    EXPECT_EQ(network.GetPatchUrl(), "https://patch.veltrane.test/patch");
    EXPECT_EQ(network.GetProduct(), "QMC");
    EXPECT_EQ(network.GetDatasetValue(), "enUS");
    EXPECT_EQ(network.GetExtraValue(), "eu");
    EXPECT_EQ(network.GetInstallType(), Agent::INSTALL_TYPE_TORRENT);
    EXPECT_EQ(network.GetAnswers().shortcut, "all");
    // The preset shortcut value "all" does not count as an answer; the flag is raised by a change,
    // not by a default.
    EXPECT_FALSE(network.IsAnswered());

    SimpleInstallContext disc = Make("/media/disc/qm.tome");
    EXPECT_EQ(disc.GetInstallType(), Agent::INSTALL_TYPE_DISK);
    EXPECT_EQ(disc.GetAnswers().tomePath, "/media/disc/qm.tome");
}

TEST_F(SimpleInstallContextTest, EmptyFolderProposalIsAnsweredWithTheDefaultFolder) {
    struct Case {
        std::string defaultPath;
        std::string expected;
    };
    // Exactly one separator goes between the default path and the folder name, whether or not the
    // path ends in a slash. With an empty default no separator is added, so the result is the bare
    // name and not a path at the root.
    const Case cases[] = {
        {"/opt/games", "/opt/games/Quillmarch"},
        {"/opt/games/", "/opt/games/Quillmarch"},
        {"", "Quillmarch"},
    };
    for (const Case& c : cases) {
        SimpleInstallContext context = Make();
        Agent::InstallFormValues values = CompleteForm();
        values.gameDirQuestion.gameDir.clear();
        values.gameDirQuestion.defaultPath = c.defaultPath;
        context.RequestInstallForm(Form(values));
        EXPECT_EQ(context.GetAnswers().gameDir, c.expected) << c.defaultPath;
        EXPECT_TRUE(context.IsAnswered());
        EXPECT_EQ(m_host.RunPosted(), 0u) << "the form is not shown";
    }
}

TEST_F(SimpleInstallContextTest, CompleteFormIsShownWithItsFolderQuestion) {
    SimpleInstallContext context = Make();
    context.RequestInstallForm(Form(CompleteForm()));
    EXPECT_FALSE(context.IsAnswered());
    // The form reaches the host inside a posted closure, so nothing is in shown until the queue
    // has run.
    ASSERT_EQ(m_host.RunPosted(), 1u);
    ASSERT_EQ(m_host.shown.size(), 1u);
    const InstallFormInfo& info = m_host.shown[0];
    EXPECT_EQ(info.gameDir, "/opt/games/Quillmarch");
    EXPECT_EQ(info.shownDir, "/opt/games/Quillmarch");
    EXPECT_EQ(info.dirName, "Quillmarch");
    EXPECT_EQ(info.requiredSpace, 512 * 1024 * 1024);
    EXPECT_EQ(info.errorCode, 801);
}

TEST_F(SimpleInstallContextTest, AutoFillKeepsEarlierAnswersAndFillsLanguagesAndLicence) {
    SimpleInstallContext context = Make();
    // Set before the form arrives. The form has no folder and would otherwise be answered with
    // /opt/games/Quillmarch, so keeping /srv/Quillmarch proves that an earlier answer wins over
    // the default.
    context.SetInstallFolder("/srv/Quillmarch");
    Agent::InstallFormValues values;
    values.gameDirQuestion.defaultPath = "/opt/games";
    values.gameDirQuestion.dirName = "Quillmarch";
    values.languageQuestion.defaults = {"deDE", "enUS"};
    context.RequestInstallForm(Form(values));
    const Agent::LocalRequestValues answers = context.GetAnswers();
    EXPECT_EQ(answers.gameDir, "/srv/Quillmarch");
    EXPECT_EQ(answers.languages, (std::vector<std::string>{"deDE", "enUS"}));
    // The first default becomes the primary language, so the order of the list matters.
    EXPECT_EQ(answers.primaryLanguage, "deDE");
    EXPECT_TRUE(answers.eula);
    EXPECT_EQ(m_host.RunPosted(), 0u);
}

// A torrent text replaces the disc path and switches the install type, but it is not an answer by
// itself: the flag stays down and the otherwise complete form still goes to the user.
TEST_F(SimpleInstallContextTest, TorrentTextSetsNetworkSourceWithoutCountingAsApplied) {
    SimpleInstallContext context = Make("/media/disc/qm.tome");
    Agent::InstallFormValues values = CompleteForm();
    values.tomeQuestion.tomeTorrent = "qm-torrent";
    context.RequestInstallForm(Form(values));
    EXPECT_EQ(context.GetInstallType(), Agent::INSTALL_TYPE_TORRENT);
    EXPECT_EQ(context.GetAnswers().tomePath, "qm-torrent");
    EXPECT_FALSE(context.IsAnswered());
    EXPECT_EQ(m_host.RunPosted(), 1u) << "still shown";
}

TEST_F(SimpleInstallContextTest, SettersIgnoreUnchangedValues) {
    SimpleInstallContext context = Make();
    context.SetShortcut(true);  // already "all"
    EXPECT_FALSE(context.IsAnswered());
    context.SetShortcut(false);
    // The flag is up from here on, so the remaining checks compare the stored values instead.
    EXPECT_TRUE(context.IsAnswered());
    EXPECT_EQ(context.GetAnswers().shortcut, "none");

    context.SetInstallFolder("/opt/Quillmarch");
    EXPECT_EQ(context.GetAnswers().gameDir, "/opt/Quillmarch");
    // A folder that differs only in case is another folder.
    context.SetInstallFolder("/opt/quillmarch");
    EXPECT_EQ(context.GetAnswers().gameDir, "/opt/quillmarch");

    // Languages are compared without regard to case, unlike folders. Of enUS, enus, deDE and ENUS
    // two remain, in the order of first appearance and with the first spelling, and the first one
    // added is the primary.
    context.AddEntry("enUS");
    context.AddEntry("enus");
    context.AddEntry("deDE");
    context.AddEntry("ENUS");
    const Agent::LocalRequestValues answers = context.GetAnswers();
    EXPECT_EQ(answers.languages, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(answers.primaryLanguage, "enUS");
}

TEST_F(SimpleInstallContextTest, FormAcceptedPostsTheProgressStateAndEndsTheWait) {
    SimpleInstallContext context = Make();
    std::thread policy([&] {
        // The delay makes it likely that the wait has already begun, so that acceptance has to
        // wake it. With no quit and no error, acceptance is the one thing that can end this wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        context.OnFormAccepted();
    });
    context.WaitForAnswers([] { return 0; });
    policy.join();
    EXPECT_TRUE(context.IsFormAccepted());
    EXPECT_EQ(m_host.RunPosted(), 1u);
    EXPECT_EQ(m_host.pendingState, UISTATE_RUNNING_INSTALL_PROGRESS);
}

TEST_F(SimpleInstallContextTest, QuitEndsTheWait) {
    SimpleInstallContext context = Make();
    // Quit is set before the wait starts, so the call returns at once with nothing handed over.
    // Later tests use the same trick to start the re-send clock without side effects.
    m_host.quit = true;
    context.WaitForAnswers([] { return 0; });
    EXPECT_TRUE(m_client.HandOvers().empty());
}

// Runs the wait on its own thread, as the worker does.
class Waiter {
public:
    Waiter(SimpleInstallContext& context, std::atomic<int32_t>& errorCode)
        : m_thread([&context, &errorCode, this] {
              context.WaitForAnswers([&errorCode] { return errorCode.load(); });
              m_done = true;
          }) {}
    // Joining blocks until the wait returns, so a test has to set quit or an error code before the
    // Waiter goes out of scope.
    ~Waiter() { m_thread.join(); }
    bool Done() const { return m_done.load(); }

private:
    // Must stay declared before m_thread. Members are initialised in declaration order, and the
    // thread writes this flag, so it has to exist before the thread starts.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

template <typename Predicate>
bool WaitUntil(Predicate predicate) {
    // Polls for up to 500 times 10 ms, about five seconds of real time, whatever FakeClock shows.
    // The check after the loop catches a condition that became true during the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

TEST_F(SimpleInstallContextTest, AnswersAreHandedOverOncePerChangeAndResentUnfinalizedEveryFiveSeconds) {
    SimpleInstallContext context = Make();
    std::atomic<int32_t> errorCode{0};
    {
        Waiter waiter(context, errorCode);
        context.SetShortcut(false);
        ASSERT_TRUE(WaitUntil([&] { return m_client.HandOvers().size() == 1; }));
        // Real time passes while the fake clock stands still, so a second hand-over here could not
        // be a due re-send but would be a repeat of the same change.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(m_client.HandOvers().size(), 1u) << "one hand-over per change";
        EXPECT_EQ(m_client.HandOvers()[0].uid, "quillmarch");
        EXPECT_EQ(m_client.HandOvers()[0].answers.shortcut, "none");

        // An agent error is not seen while nothing is due; a re-send is due after more than 5 s.
        m_clock.now += 5'000'000'001;
        ASSERT_TRUE(WaitUntil([&] { return m_client.HandOvers().size() == 2; }));
        EXPECT_FALSE(m_client.HandOvers()[1].answers.finalized);
        // The re-send happened at 5.000000001 s, so only 4 s have passed since then and none is
        // due. Had the re-send not moved the clock, about 9 s would count and a third hand-over
        // would follow.
        m_clock.now += 4'000'000'000;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(m_client.HandOvers().size(), 2u) << "the re-send moved the clock";

        errorCode = 2100;
        ASSERT_TRUE(WaitUntil([&] { return waiter.Done(); })) << "an error ends the wait at a plain time-out";
    }
    // Checked after the block has joined the thread, so it also proves that leaving through an
    // error hands nothing over.
    EXPECT_EQ(m_client.HandOvers().size(), 2u);
}

TEST_F(SimpleInstallContextTest, ErrorDoesNotEndTheWaitAtATimeOutThatResends) {
    SimpleInstallContext context = Make();
    std::atomic<int32_t> errorCode{2100};
    // Start the process-wide clock, then make a re-send due before the first time-out.
    {
        m_host.quit = true;
        context.WaitForAnswers([] { return 0; });
        m_host.quit = false;
    }
    // Six seconds exceed the five-second limit, so a re-send is due as soon as the wait times out.
    // No setter was called, so the one hand-over counted below must be that re-send.
    m_clock.now += 6'000'000'000;
    // Declared after context and errorCode and therefore destroyed first, which joins the thread
    // while both are still alive.
    Waiter waiter(context, errorCode);
    ASSERT_TRUE(WaitUntil([&] { return waiter.Done(); }));
    EXPECT_EQ(m_client.HandOvers().size(), 1u) << "the first time-out re-sent, the second ended the wait";
}

TEST_F(SimpleInstallContextTest, ResendClockStartsAtTheFirstWaitOfTheProcess) {
    {
        SimpleInstallContext first = Make();
        m_host.quit = true;
        first.WaitForAnswers([] { return 0; });
        m_host.quit = false;
    }
    // A later wait on another context does not start the clock again.
    m_clock.now += 5'500'000'000;
    // If this context's wait restarted the clock, no time would have passed and nothing would be
    // sent. The hand-over without any setter call shows that the 5.5 s are counted from the first
    // context's wait.
    SimpleInstallContext second = Make();
    std::atomic<int32_t> errorCode{0};
    {
        Waiter waiter(second, errorCode);
        ASSERT_TRUE(WaitUntil([&] { return m_client.HandOvers().size() == 1; }));
        m_host.quit = true;
    }
}

TEST_F(SimpleInstallContextTest, UserConfirmationSurvivesResends) {
    SimpleInstallContext context = Make();
    std::atomic<int32_t> errorCode{0};
    {
        Waiter waiter(context, errorCode);
        context.SetShortcut(false);
        context.FinishAnswers();
        ASSERT_TRUE(WaitUntil([&] { return !m_client.HandOvers().empty(); }));
        EXPECT_TRUE(m_client.HandOvers().back().answers.finalized);
        // Makes a re-send due with no new change. It repeats the finalized flag as the user left
        // it, so it is true here and false in the test where FinishAnswers is not called.
        m_clock.now += 5'000'000'001;
        ASSERT_TRUE(WaitUntil([&] { return m_client.HandOvers().size() == 2; }));
        EXPECT_TRUE(m_client.HandOvers()[1].answers.finalized) << "a re-send keeps the user's confirmation";
        m_host.quit = true;
    }
}

TEST_F(SimpleInstallContextTest, HandedOverAnswersDoNotChangeWithLaterSetters) {
    SimpleInstallContext context = Make();
    std::atomic<int32_t> errorCode{0};
    Waiter waiter(context, errorCode);
    context.SetInstallFolder("/opt/A");
    // Waiting for the first hand-over before changing the folder again keeps the two changes
    // apart; otherwise one hand-over might carry just the second folder.
    ASSERT_TRUE(WaitUntil([&] { return m_client.HandOvers().size() == 1; }));
    context.SetInstallFolder("/opt/B");
    ASSERT_TRUE(WaitUntil([&] { return m_client.HandOvers().size() == 2; }));
    // Checked after the second change, so a record that shared storage with the context's answers
    // would now show /opt/B.
    EXPECT_EQ(m_client.HandOvers()[0].answers.gameDir, "/opt/A");
    EXPECT_EQ(m_client.HandOvers()[1].answers.gameDir, "/opt/B");
    m_host.quit = true;
}

}  // namespace
}  // namespace Bootstrapper
