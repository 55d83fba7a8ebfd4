// The file layer stack: dispatch, layers, the default stack and the process-wide holder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "foundation/file/FileLayer.h"
#include "foundation/module/Using.h"
#include "support/TempDir.h"

namespace {

namespace File = Veltrane::File;
using file_test::Kind;

// Exercises the stack of file layers, a linked list of counted nodes that each point to a table of
// handlers. Dispatch starts at the top node, picks the slot by operation code divided by 4, and
// goes on to the lower node where a slot is empty. Tests push small tables of their own to watch
// or alter that path, either on a local stack or on the process-wide one behind GetGlobalStack.
// The process-wide stack is shared between tests, so one that pushes a layer there must also take
// it off or shut the stack down.
class FileStackTest : public ::testing::Test {
protected:
    void SetUp() override { File::ClearThreadErrorState(); }
    void TearDown() override { File::ClearThreadErrorState(); }
};

int g_seen = 0;
bool CountAndAnswerTrue(File::StackNode*, File::Request*) {
    ++g_seen;
    return true;
}

TEST_F(FileStackTest, FirstOperationBuildsTheDefaultStackAndAnswersItself) {
    (void)File::Shutdown();
    {
        // Asking for the stack does not build it; only an operation does. The inner scope gives
        // this copy back before the first operation runs.
        const File::Stack before = File::GetCurrentStack();
        ASSERT_TRUE(before);
        EXPECT_EQ(before.top()->table, &File::FileStack_Bootstrap);
    }
    EXPECT_TRUE(File::IsAbsolutePath("/first"));
    const File::Stack after = File::GetCurrentStack();
    ASSERT_EQ(after.top()->table, &File::FileStack_Win32);
    ASSERT_NE(after.top()->lower, nullptr);
    EXPECT_EQ(after.top()->lower->table, &File::FileStack_Null);
    EXPECT_EQ(after.top()->lower->lower, nullptr);
    EXPECT_STREQ(after.top()->table->name, "FileStack_Win32");
}

TEST_F(FileStackTest, ShutdownDropsTheStackAndTheNextCallBuildsItAgain) {
    EXPECT_TRUE(File::IsAbsolutePath("/x"));
    // Shutdown leaves the bootstrap node in place rather than an empty holder, which is why the
    // next operation can build the default layers again.
    EXPECT_TRUE(File::Shutdown());
    EXPECT_EQ(File::GetCurrentStack().top()->table, &File::FileStack_Bootstrap);
    testing_support::TempDir dir;
    EXPECT_TRUE(File::IsDirectory(dir.path().c_str()));
    EXPECT_EQ(File::GetCurrentStack().top()->table, &File::FileStack_Win32);
}

TEST_F(FileStackTest, EmptySlotsFallThroughAndUnservedRequestsLeaveNoError) {
    // Nodes refer to their table by address, as the FindLayer checks show, so the tables are
    // static and outlive the stack.
    static File::LayerTable upper = file_test::EmptyTable("upper");
    upper.slots[File::OP_DELETE / 4] = &CountAndAnswerTrue;
    static const File::LayerTable lower = file_test::EmptyTable("lower");
    File::Stack stack = File::Stack::Adopt(File::StackNode::Create(&lower));
    File::PushLayer(stack, &upper);
    EXPECT_EQ(File::FindLayer(stack, &upper), stack.top());
    EXPECT_EQ(File::FindLayer(stack, &lower), stack.top()->lower);
    EXPECT_EQ(File::FindLayer(stack, &File::FileStack_Win32), nullptr);

    g_seen = 0;
    File::Request request{};
    request.operation = File::OP_DELETE;
    EXPECT_TRUE(File::Dispatch(stack, &request));
    EXPECT_EQ(g_seen, 1);

    // Arbitrary marker values: if a refused request touched the error state, the checks further
    // down would no longer find 42 and 43.
    File::SetError(42, 43);
    request.operation = File::OP_OPEN;
    EXPECT_FALSE(File::Dispatch(stack, &request));
    // Plain division would turn 7 into slot 1, so a code that is no multiple of 4 has to be
    // refused before it is used as an index.
    request.operation = 7;  // not a slot position
    EXPECT_FALSE(File::Dispatch(stack, &request));
    // A multiple of 4 this time, giving position 32, and refused as well.
    request.operation = 128;
    EXPECT_FALSE(File::Dispatch(stack, &request));
    EXPECT_EQ(File::GetThreadErrorState()->kind, 42u);
    EXPECT_EQ(File::GetThreadErrorState()->win32Code, 43u);
    EXPECT_EQ(File::GetThreadErrorState()->chain, nullptr);
    EXPECT_FALSE(File::Dispatch(File::Stack(), &request));
}

TEST_F(FileStackTest, NullLayerRefusesAllButShutdown) {
    const File::Stack stack = File::Stack::Adopt(File::StackNode::Create(&File::FileStack_Null));
    File::SetError(0, 0);
    // Covers codes 0 to 120 in steps of 4, one for each slot position from 0 to 30. The kind must
    // still be 0 at the end, since a refusal by this layer is not recorded as an error.
    for (uint32_t code = 0; code < 124; code += 4) {
        File::Request request{};
        request.operation = code;
        request.path = "/";
        EXPECT_FALSE(File::Dispatch(stack, &request)) << code;
    }
    File::Request shutdown{};
    shutdown.operation = File::OP_SHUTDOWN;
    EXPECT_TRUE(File::Dispatch(stack, &shutdown));
    EXPECT_EQ(Kind(), 0u);
}

// Create returns a node with a count of one, and Adopt takes that count over without adding to it.
// Copying a stack, Assign and Share each add one. PushLayer hands the stack's count of the old top
// to the new node, so the base stays at 1.
TEST_F(FileStackTest, NodeCountsFollowCopiesAndReleases) {
    static const File::LayerTable table = file_test::EmptyTable("counted");
    File::StackNode* base = File::StackNode::Create(&table);
    EXPECT_EQ(base->references.load(), 1);
    File::Stack stack = File::Stack::Adopt(base);
    File::PushLayer(stack, &table);
    EXPECT_EQ(base->references.load(), 1);  // held by the new top only
    {
        File::Stack copy = stack;
        EXPECT_EQ(stack.top()->references.load(), 2);
        File::StackNode* held = nullptr;
        File::StackNode::Assign(&held, copy.top());
        EXPECT_EQ(stack.top()->references.load(), 3);
        File::StackNode::Release(&held);
        EXPECT_EQ(held, nullptr);
    }
    EXPECT_EQ(stack.top()->references.load(), 1);
    // Share raises the base to 2. Dropping the top then releases its hold on the base, which
    // brings it back to 1 and keeps the raw pointer valid for the last check.
    File::Stack lowerOnly = File::Stack::Share(base);
    stack = File::Stack();  // the top goes; the base lives on in lowerOnly
    EXPECT_EQ(base->references.load(), 1);
}

TEST_F(FileStackTest, StackWithoutStreamingReachesTheDisk) {
    testing_support::TempDir dir;
    const std::string named = dir / "only-in-manifest";
    // A streaming layer that claims every path is a file.
    static File::LayerTable streaming = file_test::EmptyTable(File::kStreamingLayerName);
    streaming.slots[File::OP_GET_FILE_TYPE / 4] = [](File::StackNode*, File::Request* request) {
        request->info->type = File::FILE_TYPE_FILE;
        return true;
    };
    const File::Stack disk = File::GetStackWithoutStreaming();
    file_test::ScopedLayer layer(&streaming);
    EXPECT_EQ(File::GetFileType(named.c_str()), File::FILE_TYPE_FILE);
    const File::Stack beneath = File::GetStackWithoutStreaming();
    EXPECT_EQ(beneath.top(), File::GetCurrentStack().top()->lower);
    EXPECT_EQ(File::GetFileTypeOnStack(named.c_str(), beneath), File::FILE_TYPE_NONE);

    // CreateParentDirectory tests and creates beneath the streaming layer.
    const std::string deep = dir / "made/by/parent/file";
    // Asked through the full stack, every missing parent would be reported as a file. The
    // directories can only be made if both the test and the creation go beneath the streaming
    // layer.
    EXPECT_TRUE(File::CreateParentDirectory(deep.c_str()));
    EXPECT_EQ(File::GetFileTypeOnStack((dir / "made/by/parent").c_str(), beneath), File::FILE_TYPE_DIRECTORY);
}

bool PassDown(File::StackNode* node, File::Request* request) {
    return File::DispatchLower(node, request);
}

// With a layer above it, the bootstrap node is reached through DispatchLower instead of as the
// top. The first call must build the default stack from there, the second must still get through,
// and the pushed layer must stay on top both times.
TEST_F(FileStackTest, LayerPushedBeforeTheFirstOperationStillReachesTheDisk) {
    (void)File::Shutdown();
    static File::LayerTable passing = file_test::EmptyTable("passing");
    for (auto& slot : passing.slots) slot = &PassDown;
    File::Stack stack = File::GetCurrentStack();  // still the bootstrap node
    File::PushLayer(stack, &passing);
    File::GetGlobalStack().Replace(stack);
    testing_support::TempDir dir;
    EXPECT_TRUE(File::IsDirectory(dir.path().c_str()));
    EXPECT_TRUE(File::IsDirectory(dir.path().c_str()));
    EXPECT_EQ(File::GetCurrentStack().top()->table, &passing);
    (void)File::Shutdown();
}

TEST_F(FileStackTest, TopLayerIsRemovedOnlyWhenItIsStillOnTop) {
    static const File::LayerTable first = file_test::EmptyTable("first");
    static const File::LayerTable second = file_test::EmptyTable("second");
    const File::Stack original = File::GetCurrentStack();
    File::Stack stack = original;
    File::PushLayer(stack, &first);
    File::PushLayer(stack, &second);
    File::GetGlobalStack().Replace(stack);
    // The first layer is on the stack but covered by the second, so the removal is refused and an
    // empty stack comes back. A removal that succeeds returns a stack whose top is the removed
    // node.
    EXPECT_FALSE(File::GetGlobalStack().RemoveTopLayer(&first));
    const File::Stack removed = File::GetGlobalStack().RemoveTopLayer(&second);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed.top()->table, &second);
    EXPECT_EQ(File::GetCurrentStack().top()->table, &first);
    // ReplaceIf swaps only if the given node is still the current top. Here the first layer sits
    // above the original top, so the swap is refused; naming the actual top lets it through.
    EXPECT_FALSE(File::GetGlobalStack().ReplaceIf(original.top(), original));
    EXPECT_TRUE(File::GetGlobalStack().ReplaceIf(File::GetCurrentStack().top(), original));
    EXPECT_EQ(File::GetCurrentStack().top(), original.top());
}

// Short answers from a layer must not pass for success.
bool HalfTransfers(File::StackNode*, File::Request* request) {
    request->byteCount /= 2;
    return true;
}

TEST_F(FileStackTest, ShortTransfersAreFailures) {
    static File::LayerTable table = file_test::EmptyTable("half");
    // Each of these handlers reports success but halves the count, so a request for 8 bytes comes
    // back as 4.
    for (uint32_t code : {File::OP_READ, File::OP_READ_AT, File::OP_WRITE, File::OP_WRITE_AT}) {
        table.slots[code / 4] = &HalfTransfers;
    }
    file_test::ScopedLayer layer(&table);
    File::StreamRecord record{};
    char buffer[8] = {};
    EXPECT_FALSE(File::Write(&record, buffer, 8));
    EXPECT_EQ(Kind(), File::ERROR_KIND_WRITE);
    // Resets the kind so that the next check cannot pass on the value left by the call before it.
    File::SetError(0, 0);
    EXPECT_FALSE(File::WriteBlockAt(8, &record, buffer, 0));
    EXPECT_EQ(Kind(), File::ERROR_KIND_WRITE);
    int32_t count = 8;
    // The count is passed by pointer, so the caller learns that 4 bytes were written even though
    // the call fails.
    EXPECT_FALSE(File::WriteAt(&count, &record, buffer, 0));
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(File::Read(8, &record, buffer));
    EXPECT_EQ(Kind(), File::ERROR_KIND_END_OF_FILE);
    EXPECT_FALSE(File::ReadAtExact(&record, buffer, 8, 0));
    count = 8;
    // ReadAt is the exception: a short read succeeds and the count tells how much arrived.
    // ReadAtExact is the call that turns the same answer into a failure.
    EXPECT_TRUE(File::ReadAt(&count, &record, buffer, 0));
    EXPECT_EQ(count, 4);
}

TEST_F(FileStackTest, HolderIsCopiedAndReplacedSafelyFromManyThreads) {
    testing_support::TempDir dir;
    // An empty table lets every request fall through, so the users get the same answer whether or
    // not the layer is on. Any false answer must therefore come from the swapping itself.
    static const File::LayerTable extra = file_test::EmptyTable("extra");
    const std::string path = dir.path().string();
    ASSERT_TRUE(File::IsDirectory(path.c_str()));  // the default stack is built
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&] {
            while (!stop.load()) {
                if (!File::IsDirectory(path.c_str())) failures.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // Copying, pushing and replacing are three separate steps, which works here because this
        // thread is the only one that changes the holder. Each round removes its layer again, so
        // the stack does not grow.
        File::Stack stack = File::GetCurrentStack();
        File::PushLayer(stack, &extra);
        File::GetGlobalStack().Replace(std::move(stack));
        File::GetGlobalStack().RemoveTopLayer(&extra);
    }
    stop.store(true);
    for (std::thread& user : users) user.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(File::GetCurrentStack().top()->table, &File::FileStack_Win32);
}

std::atomic<int> g_marked{0};
bool MarkAndAnswerTrue(File::StackNode*, File::Request*) {
    g_marked.fetch_add(1);
    return true;
}

// A thread that has made calls keeps using the process-wide stack as it is now: layers pushed or taken off by
// another thread are seen by its next call, and a thread that ends holds on to no layer.
TEST_F(FileStackTest, AThreadsNextCallSeesLayersPushedAndRemovedElsewhere) {
    static File::LayerTable marking = file_test::EmptyTable("marking");
    marking.slots[File::OP_IS_ABSOLUTE_PATH / 4] = &MarkAndAnswerTrue;
    ASSERT_TRUE(File::IsAbsolutePath("/built"));
    g_marked = 0;
    const File::Stack original = File::GetCurrentStack();
    // Always builds on the saved original, so repeated pushes never stack one marking layer on
    // another.
    auto push = [&] {
        File::Stack stack = original;
        File::PushLayer(stack, &marking);
        File::GetGlobalStack().Replace(std::move(stack));
    };

    std::mutex lock;
    std::condition_variable changed;
    int step = 0;  // odd: the worker's turn
    std::vector<bool> answers;
    auto waitFor = [&](std::unique_lock<std::mutex>& held, bool odd) {
        // The negative step needs its own test, because -1 % 2 is -1 in C++ and would not count as
        // odd.
        changed.wait(held, [&] { return (step % 2 == 1) == odd || step < 0; });
    };
    std::thread worker([&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            waitFor(held, true);
            if (step < 0) return;
            // The file call runs without the lock, which guards only the step and the answers.
            held.unlock();
            const bool answer = File::IsAbsolutePath("relative");
            held.lock();
            answers.push_back(answer);
            ++step;
            changed.notify_all();
        }
    });
    // Runs exactly one call on the worker: the step goes from even to odd, the worker answers and
    // makes it even again, and only then does this return. Layer changes between two of these
    // calls thus never overlap a call.
    auto workerCall = [&] {
        std::unique_lock<std::mutex> held(lock);
        ++step;
        changed.notify_all();
        waitFor(held, false);
    };
    auto removeMarking = [] { return File::GetGlobalStack().RemoveTopLayer(&marking); };

    workerCall();  // the disk layer: a relative path
    push();
    workerCall();  // the marking layer
    ASSERT_TRUE(removeMarking());
    workerCall();  // the disk layer again
    push();
    workerCall();
    {
        std::lock_guard<std::mutex> held(lock);
        step = -1;
        changed.notify_all();
    }
    worker.join();
    // The path is relative, so the disk layer answers false and the marking layer true. The
    // answers show which layer served each call, and the two true ones match the count of 2.
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(g_marked.load(), 2);
    // The worker's last call went through this layer. If its thread had kept a copy of the stack,
    // the count would be 2 here.
    const File::Stack removed = removeMarking();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed.top()->references.load(), 1);  // the ended worker holds no copy
}

int g_selfRemovals = 0;
bool g_nestedAnswer = false;
// Takes its own layer off the process-wide stack, asks the stack again from inside the call, then passes
// the request on through its own node.
bool RemoveSelfThenAskAgain(File::StackNode* node, File::Request* request) {
    // Counts entries as well as stopping recursion: a second entry would mean the nested call
    // still saw the removed layer.
    if (++g_selfRemovals > 1) return false;  // the nested call must not come back here
    (void)File::GetGlobalStack().RemoveTopLayer(node->table);
    // The holder no longer has this layer, so the nested call is answered by the stack beneath it.
    g_nestedAnswer = File::IsAbsolutePath(request->path);
    // The node is still used after its removal, so the outer call must hold a count of its own
    // until it returns.
    return File::DispatchLower(node, request);
}

TEST_F(FileStackTest, ACallInProgressKeepsItsStackWhileNestedCallsSeeTheNewOne) {
    static File::LayerTable removing = file_test::EmptyTable("removing");
    removing.slots[File::OP_IS_ABSOLUTE_PATH / 4] = &RemoveSelfThenAskAgain;
    ASSERT_TRUE(File::IsAbsolutePath("/built"));
    const File::Stack original = File::GetCurrentStack();
    {
        // The local copy is moved into the holder, leaving no other count in the test that could
        // keep the node alive during the call.
        File::Stack stack = File::GetCurrentStack();
        File::PushLayer(stack, &removing);
        File::GetGlobalStack().Replace(std::move(stack));  // the holder has the only count of the new node
    }
    g_selfRemovals = 0;
    g_nestedAnswer = false;
    EXPECT_TRUE(File::IsAbsolutePath("/outer"));
    EXPECT_TRUE(g_nestedAnswer);
    EXPECT_EQ(g_selfRemovals, 1);
    // The disk layer's answer for a relative path, with the entry count still at 1, shows that the
    // removed layer is not called again.
    EXPECT_FALSE(File::IsAbsolutePath("relative"));
    EXPECT_EQ(g_selfRemovals, 1);
    EXPECT_EQ(File::GetCurrentStack().top(), original.top());
}

TEST_F(FileStackTest, ModulesAreRegisteredWithTheirUses) {
    const auto& registry = Veltrane::Using::ProcessRegistry();
    const auto* file = registry.Find("Veltrane::File");
    const auto* inode = registry.Find("Veltrane::Inode");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(inode, nullptr);
    // Use counts are lower bounds, as other users may add to them, while the number of modules
    // each one uses is checked exactly.
    EXPECT_GE(file->useCount, 1);
    EXPECT_EQ(file->numUses, 3);
    EXPECT_GE(inode->useCount, 2);  // its own registration and the file stack's use
    EXPECT_EQ(inode->numUses, 1);
}

}  // namespace
