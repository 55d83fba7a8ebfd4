// The per-thread error state and its chain of texts.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/crash/ErrorChain.h"
#include "foundation/file/FileErrorState.h"

namespace {

using Veltrane::Debug::ErrorChainEntry;
namespace File = Veltrane::File;

// Checks the error state that each thread keeps: a kind, a win32 code, and a linked chain of
// pushed entries with the newest at the head. Tests set or push on one side and read back through
// GetThreadErrorState on the other. The state outlives a single test on the same thread, so the
// fixture clears it before and after each one. The plain ErrorChainTest cases do without the
// fixture: one clears the state itself, the other builds and frees a chain that belongs to no
// thread.
class FileErrorStateTest : public ::testing::Test {
protected:
    void SetUp() override { File::ClearThreadErrorState(); }
    void TearDown() override { File::ClearThreadErrorState(); }
};

TEST_F(FileErrorStateTest, FullTextNestsOlderEntries) {
    File::PushError(4, "first", File::ERROR_FLAG_FILE_LAYER);
    File::PushError(11, "second", File::ERROR_FLAG_ARCHIVE);
    const ErrorChainEntry* head = File::GetThreadErrorState()->chain;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 1);
    EXPECT_EQ(head->code, 11);
    EXPECT_EQ(head->flags, 4u);
    EXPECT_STREQ(head->text, "second");
    // Each entry's full text is its own line followed by the full text of the entry beneath it, so
    // the older entry's text stays as it was when a newer one arrives.
    EXPECT_STREQ(head->fullText, "[1] err=11 text=second\n[0] err=4 text=first\n");
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->next->fullText, "[0] err=4 text=first\n");
    EXPECT_EQ(head->next->next, nullptr);
}

// Depth numbers the pushes, not the entries kept: after codes 0 to 19 the head has depth 19, yet
// only codes 19 down to 4 are still linked.
TEST_F(FileErrorStateTest, TwentyPushesKeepTheNewestSixteen) {
    for (int i = 0; i < 20; ++i) File::PushError(i, ("e" + std::to_string(i)).c_str(), 1);
    const ErrorChainEntry* entry = File::GetThreadErrorState()->chain;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->depth, 19);
    int count = 0;
    for (int expected = 19; entry != nullptr; entry = entry->next, --expected, ++count) {
        EXPECT_EQ(entry->code, expected);
        EXPECT_EQ(entry->text, "e" + std::to_string(expected));
    }
    EXPECT_EQ(count, 16);
}

TEST_F(FileErrorStateTest, PushKeepsTheKindAndTakesNullAsEmpty) {
    File::SetError(File::ERROR_KIND_DISK_FULL, 112);
    File::PushError(3, nullptr, 1);
    const File::ErrorState* state = File::GetThreadErrorState();
    EXPECT_EQ(state->kind, 11u);
    EXPECT_EQ(state->win32Code, 112u);
    ASSERT_NE(state->chain, nullptr);
    EXPECT_STREQ(state->chain->text, "");
    EXPECT_STREQ(state->chain->fullText, "[0] err=3 text=\n");
}

TEST_F(FileErrorStateTest, FullTextIsBoundedButTheTextIsKept) {
    // The head's own line alone exceeds the bound, so the cut removes the older entry and the tail
    // of the newest, while the start of the newest survives.
    const std::string longText(5000, 'x');
    File::PushError(1, longText.c_str(), 1);
    File::PushError(2, longText.c_str(), 1);
    const ErrorChainEntry* head = File::GetThreadErrorState()->chain;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head->fullText).size(), 4095u);
    EXPECT_EQ(std::string(head->fullText).rfind("[1] err=2 text=xxx", 0), 0u);
    EXPECT_EQ(head->text, longText);
}

TEST_F(FileErrorStateTest, EachThreadHasItsOwnState) {
    File::SetError(File::ERROR_KIND_OPEN, 2);
    File::PushError(4, "main", 1);
    // Both start at values a fresh state would not hold, so the checks after the join prove that
    // the thread read an empty state. The pointer is compared, not followed.
    uint32_t otherKind = 99;
    const ErrorChainEntry* otherChain = reinterpret_cast<const ErrorChainEntry*>(1);
    std::thread other([&] {
        otherKind = File::GetThreadErrorState()->kind;
        otherChain = File::GetThreadErrorState()->chain;
        // Left behind on purpose: the thread's end frees it.
        File::PushError(5, "other", 1);
    });
    other.join();
    EXPECT_EQ(otherKind, 0u);
    EXPECT_EQ(otherChain, nullptr);
    EXPECT_EQ(File::GetThreadErrorState()->kind, 4u);
    ASSERT_NE(File::GetThreadErrorState()->chain, nullptr);
    EXPECT_STREQ(File::GetThreadErrorState()->chain->text, "main");
}

TEST(ErrorChainTest, FlagSearchStopsAtTheHeadReadBefore) {
    File::ClearThreadErrorState();
    EXPECT_FALSE(File::ErrorChainHasFlag(22));
    File::PushError(1, "older", 22);
    const ErrorChainEntry* before = File::GetThreadErrorState()->chain;
    File::PushError(2, "newer", 4);
    EXPECT_TRUE(File::ErrorChainHasFlag(22));
    EXPECT_TRUE(File::ErrorChainHasFlag(4, before));
    // The newer entry's flag 4 shares a bit with 22, and that is not enough for a match.
    EXPECT_FALSE(File::ErrorChainHasFlag(22, before)) << "an entry older than the mark counted";
    File::PushError(3, "again", 22);
    EXPECT_TRUE(File::ErrorChainHasFlag(22, before));
    File::ClearThreadErrorState();
}

TEST(ErrorChainTest, ChainFunctionsStandAlone) {
    ErrorChainEntry* head = Veltrane::Debug::PushErrorChain(nullptr, 7, "alone", 22);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_EQ(head->flags, 22u);
    // The returned entry is the new head and links to the old one, so freeing it once covers both.
    head = Veltrane::Debug::PushErrorChain(head, 8, "two", 22);
    EXPECT_EQ(head->depth, 1);
    Veltrane::Debug::FreeErrorChain(head);
    Veltrane::Debug::FreeErrorChain(nullptr);
}

TEST(DebugPrintTest, WritesToStandardError) {
    ::testing::internal::CaptureStderr();
    Veltrane::Debug::Print("to stderr\n");
    // Null prints nothing: the captured text holds the first call's output alone.
    Veltrane::Debug::Print(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
}

}  // namespace
