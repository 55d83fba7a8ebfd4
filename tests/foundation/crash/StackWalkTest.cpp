// Stack walks, thread capture, symbol and module texts, report sections and the crash-path formatter.
#include <gtest/gtest.h>

#include "support/Gate.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crash/CrashReport.h"
#include "foundation/crash/Debug.h"
#include "foundation/crash/ModuleList.h"
#include "foundation/crash/StackWalk.h"
#include "foundation/thread/Thread.h"
#include "platform/crash/Signals.h"

namespace Debug = Veltrane::Debug;

// A known call chain; external names so that the executable's symbol table has them.
__attribute__((noinline)) size_t StackWalkTestLeaf(uintptr_t* out, size_t capacity) {
    // The count goes in as the capacity and comes back as the number of addresses stored.
    size_t count = capacity;
    (void)Debug::CaptureCallStack(out, &count, 0);
    asm volatile("" ::: "memory");
    return count;
}
__attribute__((noinline)) size_t StackWalkTestMiddle(uintptr_t* out, size_t capacity) {
    const size_t n = StackWalkTestLeaf(out, capacity);
    // With nothing left to do after the call, the compiler could turn it into a jump. Middle's
    // frame would then be gone from the stack and the test would find Outer in its place.
    // StackWalkTestOuter needs the same statement for its own frame.
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) size_t StackWalkTestOuter(uintptr_t* out, size_t capacity) {
    const size_t n = StackWalkTestMiddle(out, capacity);
    asm volatile("" ::: "memory");
    return n;
}

// The count down happens inside this function, so once the latch opens the function is on the
// thread's stack, whether or not the thread has already blocked in wait.
__attribute__((noinline)) void StackWalkTestWaiter(std::latch* ready, std::latch* done) {
    ready->count_down();
    done->wait();
    asm volatile("" ::: "memory");
}

namespace {

// These lines hold the module and the symbol only. DescribeFrames gives the longer form that
// begins with the address, so a test that checks the start of a line must pick the right one of
// the two.
std::vector<std::string> Describe(const uintptr_t* addresses, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        char text[512];
        Debug::DescribeAddress(text, sizeof(text), addresses[i]);
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> DescribeFrames(const Debug::CapturedFrame* frames, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        char text[512];
        Debug::DescribeFrame(frames[i], text, sizeof(text));
        out.push_back(text);
    }
    return out;
}

// A substring is enough, so the same search works on mangled and on readable symbol names:
// "StackWalkTestWaiter" is found inside either.
bool AnyContains(const std::vector<std::string>& lines, const std::string& what) {
    for (const auto& l : lines) {
        if (l.find(what) != std::string::npos) return true;
    }
    return false;
}

// Every line ends in a newline here, the last one too, so a search text that ends in "\n" matches
// only at the end of a line.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Entry and start frames of the C library and the standard library that walks must never list.
const char* const kStartFrames[] = {"start_thread", "clone", "__libc_start", "execute_native_thread_routine"};

// Each Printf call becomes one element of lines, without a newline of its own, so tests can
// address report lines by index. Text beyond 1023 characters is cut by vsnprintf.
class CollectingWriter : public Debug::ILogWriter {
public:
    void Printf(const char* format, ...) override {
        char line[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

class StackWalk : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture. Two of the ReportSections tests list
    // stacks without the fixture and make this call themselves, so they also work when run alone.
    static void SetUpTestSuite() { Debug::CalibrateStackWalk(); }
};

TEST_F(StackWalk, CallStackListsAKnownChainInOrder) {
    uintptr_t addresses[32];
    const size_t n = StackWalkTestOuter(addresses, 32);
    // The next checks index the first three lines, so a shorter walk has to end the test here.
    ASSERT_GE(n, 3u);
    const auto lines = Describe(addresses, n);
    // The caller of the capture first.
    EXPECT_NE(lines[0].find("StackWalkTestLeaf"), std::string::npos) << Joined(lines);
    EXPECT_NE(lines[1].find("StackWalkTestMiddle"), std::string::npos) << Joined(lines);
    EXPECT_NE(lines[2].find("StackWalkTestOuter"), std::string::npos) << Joined(lines);
    // Position 0 means the line starts with the module name; the check is not merely that the name
    // occurs somewhere.
    EXPECT_EQ(lines[0].find("foundation_tests "), 0u) << "module name first: " << lines[0];

    // Both captures are made from this same function, so their chains differ only by the skipped
    // frame: 12 addresses without a skip would mean 11 with one. This holds only while the whole
    // chain fits into 32 entries, since a deeper one would fill both arrays and make the counts
    // equal.
    size_t skipped = 32;
    uintptr_t fewer[32];
    (void)Debug::CaptureCallStack(fewer, &skipped, 1);
    size_t all = 32;
    uintptr_t more[32];
    (void)Debug::CaptureCallStack(more, &all, 0);
    ASSERT_EQ(skipped + 1, all);

    size_t capacity = 1;
    uintptr_t one[1];
    // A buffer too small for the chain still counts as success and is simply filled. Only the
    // missing buffer in the last call is refused.
    ASSERT_TRUE(Debug::CaptureCallStack(one, &capacity, 0));
    EXPECT_EQ(capacity, 1u);
    EXPECT_FALSE(Debug::CaptureCallStack(nullptr, &capacity, 0));
}

// A thread can begin in three ways here: as the main thread, through std::thread or through the
// foundation's Create. Each has other frames beneath the first function of interest, so the walk
// is tried on all three.
TEST_F(StackWalk, WalksStopAtTheThreadEntry) {
    std::vector<std::string> onMain;
    {
        Debug::CapturedFrame frames[128];
        onMain = DescribeFrames(frames, Debug::CaptureThreadStack(frames, nullptr, 128));
    }
    std::vector<std::string> onStdThread;
    // The frames live on the new thread's stack, so they are turned into strings there. The join
    // right after makes the result ready to read.
    std::thread([&] {
        Debug::CapturedFrame frames[128];
        onStdThread = DescribeFrames(frames, Debug::CaptureThreadStack(frames, nullptr, 128));
    }).join();
    // The entry handed to Create receives nothing but a void pointer and its lambda captures
    // nothing, so the place for the result travels in this struct.
    struct Args {
        std::vector<std::string>* lines;
    };
    std::vector<std::string> onFoundationThread;
    Args args{&onFoundationThread};
    Veltrane::Thread::ThreadRecord* record = nullptr;
    // args and the vector behind it belong to this function while the new thread writes through
    // them. The Wait that follows must therefore come before the lines are read and before this
    // scope ends.
    ASSERT_TRUE(Veltrane::Thread::Create(
        record,
        [](void* p) -> void* {
            Debug::CapturedFrame frames[128];
            *static_cast<Args*>(p)->lines =
                DescribeFrames(frames, Debug::CaptureThreadStack(frames, nullptr, 128));
            return nullptr;
        },
        &args, "walk test"));
    (void)Veltrane::Thread::Wait(record);
    (void)Veltrane::Thread::Release(record);

    for (const auto* lines : {&onMain, &onStdThread, &onFoundationThread}) {
        ASSERT_FALSE(lines->empty()) << (lines == &onMain        ? "main"
                                         : lines == &onStdThread ? "std"
                                                                 : "foundation");
        // The names are matched as substrings, so one entry covers a family: "clone" also catches
        // clone3, and "__libc_start" catches __libc_start_main.
        for (const char* start : kStartFrames)
            EXPECT_FALSE(AnyContains(*lines, start)) << start << "\n" << Joined(*lines);
    }
    // The counterpart of the loop above: the walk must not stop too early either, so main itself
    // has to be in the list.
    EXPECT_TRUE(AnyContains(onMain, "main")) << Joined(onMain);
    EXPECT_FALSE(AnyContains(onFoundationThread, "Trampoline")) << Joined(onFoundationThread);
    // The capture's own frames are left out.
    EXPECT_FALSE(AnyContains(onMain, "CaptureThreadStack")) << Joined(onMain);
}

TEST_F(StackWalk, CaptureAllThreadsHasEveryThreadWithItsRegistersAndStack) {
#if defined(VELTRANE_TSAN)
    GTEST_SKIP()
        << "ThreadSanitizer runs asynchronous signal handlers only at its own interception points, so "
           "a thread blocked outside them never answers the capture signal";
#endif
    constexpr int kWaiters = 3;
    // ready tells the test that the waiters have started, and done keeps them blocked until the
    // capture is over.
    std::latch ready(kWaiters);
    std::latch done(1);
    std::atomic<int32_t> ids[kWaiters];
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            // Stored before the count down on ready, so the id is visible to the test once it has
            // seen the latch open.
            ids[i] = platform::crash::CurrentThreadId();
            StackWalkTestWaiter(&ready, &done);
        });
    }
    // try_wait may return false now and then even when the count is zero, so it is polled and not
    // asked just once.
    ASSERT_TRUE(testing_support::WaitUntil([&] { return ready.try_wait(); }, "every waiter thread to start"));
    static Debug::CapturedThreadState states[16];
    const size_t n = Debug::CaptureAllThreads(states, 16);
    // The waiters are released and joined before anything is asserted. A failed ASSERT returns
    // from the test, and destroying a std::thread that was not joined ends the whole process.
    done.count_down();
    for (auto& t : threads) t.join();

    // A lower bound, because the process may have threads besides this one and the three waiters.
    ASSERT_GE(n, 1u + kWaiters);
    // The calling thread takes the first place. The order of the others is not relied on, so the
    // loop below looks each waiter up by its thread id.
    EXPECT_EQ(states[0].threadId, static_cast<uint32_t>(platform::crash::CurrentThreadId()));
    for (int i = 0; i < kWaiters; ++i) {
        const Debug::CapturedThreadState* found = nullptr;
        for (size_t s = 0; s < n; ++s) {
            if (states[s].threadId == static_cast<uint32_t>(ids[i].load())) found = &states[s];
        }
        ASSERT_NE(found, nullptr) << "thread " << ids[i];
        EXPECT_TRUE(found->hasContext);
        EXPECT_GE(found->registerCount, 21u);
        // ip repeats the instruction pointer of the captured context, so the two must agree.
        EXPECT_EQ(found->ip, found->context.rip);
        const auto lines = DescribeFrames(found->frames, found->frameCount);
        EXPECT_TRUE(AnyContains(lines, "StackWalkTestWaiter")) << Joined(lines);
        for (const char* start : kStartFrames) EXPECT_FALSE(AnyContains(lines, start)) << start;
    }
    // Released: a second capture works at once.
    EXPECT_GE(Debug::CaptureAllThreads(states, 16), 1u);
}

TEST_F(StackWalk, FrameLinesNameTheSymbolOrGiveTheAddressForm) {
    Debug::CapturedFrame frame{};
    // Four bytes into the function, which must appear as "+4" behind the symbol. Frame lines keep
    // the mangled name: 18 is the length of StackWalkTestOuter, and Pmm stands for the parameters,
    // a pointer to unsigned long and an unsigned long.
    frame.pc = reinterpret_cast<uintptr_t>(&StackWalkTestOuter) + 4;
    frame.exact = true;
    char line[512];
    Debug::DescribeFrame(frame, line, sizeof(line));
    EXPECT_TRUE(
        std::regex_match(line, std::regex("[0-9A-F]{16} foundation_tests _Z18StackWalkTestOuterPmm\\+4")))
        << line;

    // No symbol at all: an address in no module.
    frame.pc = 0x10;
    // With no symbol to name, the line changes its form altogether. The address is padded to
    // sixteen digits, so 0x10 becomes 0000000000000010.
    Debug::DescribeFrame(frame, line, sizeof(line));
    EXPECT_STREQ(line, "DBG-ADDR<0000000000000010>(\"<unknown module>\")");
    Debug::DescribeAddress(line, sizeof(line), 0x10);
    EXPECT_STREQ(line, "<unknown module> <unknown symbol>");

    // The address form names the module even where a symbol is known.
    frame.pc = reinterpret_cast<uintptr_t>(&StackWalkTestOuter);
    Debug::DescribeFrameAddress(frame, line, sizeof(line));
    char expected[128];
    // The expected text is built at run time because the function's address can differ from run to
    // run.
    std::snprintf(expected, sizeof(expected), "DBG-ADDR<%016llX>(\"foundation_tests\")",
                  static_cast<unsigned long long>(frame.pc));
    EXPECT_STREQ(line, expected);

    Debug::DescribeAddress(line, sizeof(line), reinterpret_cast<uintptr_t>(&StackWalkTestOuter));
    // DescribeAddress gives the readable name and no displacement, unlike the mangled name in the
    // frame line above. size_t and uintptr_t both appear as unsigned long, their underlying type
    // here.
    EXPECT_STREQ(line, "foundation_tests StackWalkTestOuter(unsigned long*, unsigned long)");
}

TEST(ModuleList, ListsTheExecutableFirstWithItsBuildId) {
    std::vector<Debug::ModuleRecord> modules;
    ASSERT_TRUE(Debug::EnumerateModules(
        [](const Debug::ModuleRecord& m, void* p) {
            // The record is copied into the vector, so the checks below can use it after the
            // enumeration has ended. Returning true asks for the next module.
            static_cast<std::vector<Debug::ModuleRecord>*>(p)->push_back(m);
            return true;
        },
        &modules));
    ASSERT_GE(modules.size(), 2u);
    const auto& exe = modules[0];
    EXPECT_STREQ(exe.baseName, "foundation_tests");
    EXPECT_NE(std::string(exe.imagePath).find("/foundation_tests"), std::string::npos);
    const auto here = reinterpret_cast<uintptr_t>(&StackWalkTestOuter);
    // The result points into the array that was passed in, so it can be compared with the address
    // of the first element and is valid only as long as that array.
    EXPECT_EQ(Debug::FindModule(modules.data(), modules.size(), here), &modules[0]);
    ASSERT_GT(exe.buildIdSize, 0u) << "the toolchain stamps build ids";
    // The guid is made of the first sixteen bytes of the build id, taken over in the same order.
    EXPECT_EQ(std::memcmp(exe.guid, exe.buildId, 16), 0);
    EXPECT_STREQ(exe.debugPath, exe.imagePath);

    // A callback that stops early.
    int seen = 0;
    (void)Debug::EnumerateModules(
        [](const Debug::ModuleRecord&, void* p) { return ++*static_cast<int*>(p) < 1; }, &seen);
    // The callback counts first and compares afterwards: on the first module the count becomes 1,
    // 1 < 1 is false, and the enumeration ends there.
    EXPECT_EQ(seen, 1);
}

TEST(ModuleList, ModuleLineFormats) {
    Debug::ModuleRecord plain{};
    plain.base = 0x400000;
    plain.size = 0x1000;
    std::strcpy(plain.baseName, "plain.so");
    char line[512];
    // Fields left at zero are still printed, as an empty path, a zero guid and zeros. The build
    // value is the exception: when it is zero it is left off and the line closes right after the
    // time stamp.
    Debug::FormatModuleLine(plain, line, sizeof(line));
    EXPECT_STREQ(line,
                 "DBG-MODULE<0000000000400000 00001000 \"plain.so\" \"\" 0 "
                 "{00000000-0000-0000-0000000000000000} 0 0>");

    Debug::ModuleRecord full = plain;
    std::strcpy(full.debugPath, "/usr/lib/plain.so");
    // The first three guid fields are stored with their low byte first, so 78 56 34 12 prints as
    // 12345678, BC 9A as 9abc and F0 DE as def0. The last eight bytes print in memory order, with
    // no dash between them.
    const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(full.guid, guid, 16);
    full.signature = 7;
    full.age = 2;
    full.timeStamp = 99;
    // Printed as lower-case hex in a field eight wide: b74f gets four blanks of padding after the
    // separating one, which makes the five blanks in the expected line.
    full.buildValue = 0xB74F;
    Debug::FormatModuleLine(full, line, sizeof(line));
    EXPECT_STREQ(line,
                 "DBG-MODULE<0000000000400000 00001000 \"plain.so\" \"/usr/lib/plain.so\" 7 "
                 "{12345678-9abc-def0-0102030405060708} 2 99     b74f>");
}

TEST(ReportSections, RegistersAndMemoryInTheirLineForms) {
    platform::crash::ThreadContext context{};
    context.rax = 0x1122334455667788;
    context.cs = 0x33;
    context.eflags = 0x246;
    alignas(16) static unsigned char code[16] = {'A', 'B', 0x00, 0xFF, 'c', 'd', ' ', '~',
                                                 1,   2,   3,    4,    5,   6,   7,   8};
    // The code section reads memory at rip, so pointing it at the array makes the dumped bytes
    // known.
    context.rip = reinterpret_cast<uintptr_t>(code);
    context.rsp = 0x10;  // unreadable
    static Debug::CapturedThreadState state;
    // The state is static and keeps its contents between runs, so it is cleared before the capture
    // fills it.
    std::memset(&state, 0, sizeof(state));
    Debug::CaptureThreadState(context, &state);

    CollectingWriter w;
    Debug::WriteReportSections(&w, Debug::kCrashReportSections, &state);
    const auto& l = w.lines;
    // Guards the fixed indexes below, which reach up to l[6].
    ASSERT_GE(l.size(), 12u);
    EXPECT_EQ(l[0], std::string(78, '-'));
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], std::string(40, '-'));
    EXPECT_EQ(l[3], "    x86 Registers");
    EXPECT_EQ(l[4], std::string(40, '-'));
    EXPECT_EQ(l[5], "");
    // Four general registers share a line, each with sixteen digits. The flags further down have
    // eight and the segment registers four.
    EXPECT_EQ(l[6],
              "      RAX = 1122334455667788      RBX = 0000000000000000      RCX = 0000000000000000"
              "      RDX = 0000000000000000");
    const std::string all = Joined(l);
    EXPECT_NE(all.find("      FLG = 00000246       CS = 0033       FS = 0000\n       GS = 0000\n"),
              std::string::npos)
        << all;
    char codeLine[128];
    // Sixteen bytes make one line, in groups of four. The text column keeps printable characters,
    // the blank and the tilde among them, and shows a dot for others: 00, FF and the values 1 to
    // 8.
    std::snprintf(codeLine, sizeof(codeLine),
                  "%016llX: 41 42 00 FF  63 64 20 7E  01 02 03 04  05 06 07 08  AB..cd ~........",
                  static_cast<unsigned long long>(context.rip));
    EXPECT_NE(all.find(codeLine), std::string::npos) << all;
    // The heading is written even when the memory cannot be read, and a single line with the
    // address then takes the place of the dump.
    EXPECT_NE(all.find("Stack: 1024 bytes starting at (ESP = 0000000000000010)\n"
                       "0000000000000010: <can't read from this address>\n"),
              std::string::npos);
    EXPECT_EQ(l.back(), std::string(78, '-'));

    // Without a state: no registers and no code, the current stack instead.
    CollectingWriter none;
    // With no state there is no instruction pointer to dump code from, so that section vanishes
    // together with the registers.
    Debug::WriteReportSections(&none, Debug::kCrashReportSections, nullptr);
    const std::string noneText = Joined(none.lines);
    EXPECT_EQ(noneText.find("x86 Registers"), std::string::npos);
    EXPECT_EQ(noneText.find("Code:"), std::string::npos);
    EXPECT_NE(noneText.find("Stack: 1024 bytes"), std::string::npos);
}

TEST(ReportSections, StackModuleAndManualSections) {
    Debug::CalibrateStackWalk();
    CollectingWriter w;
    Debug::WriteReportSections(&w,
                               Debug::kSectionStackDbgHelp | Debug::kSectionStackParameters |
                                   Debug::kSectionStackManual | Debug::kSectionModules,
                               nullptr);
    const std::string all = Joined(w.lines);
    EXPECT_NE(all.find("    Stack Trace (Manual)\n"), std::string::npos);
    EXPECT_NE(all.find("Address  Frame    Logical addr  Module\n"), std::string::npos);
    EXPECT_NE(all.find("    Stack Trace (Using DBGHELP.DLL)\n"), std::string::npos);
    // The \1 refers back to the first number, so shown and total must be equal: nothing is cut
    // while the threads fit. The current thread has to come first, and its first frame has to lie
    // in the test executable.
    EXPECT_TRUE(
        std::regex_search(all, std::regex("Showing (\\d+)/\\1 threads...\n--- Thread ID: \\d+ \\[Current "
                                          "Thread\\] ---\n[0-9A-F]{16} foundation_tests ")))
        << all;
    // With the parameter section asked for, a frame shows four values of sixteen digits each.
    EXPECT_TRUE(std::regex_search(
        all, std::regex("\\(0x[0-9A-F]{16},0x[0-9A-F]{16},0x[0-9A-F]{16},0x[0-9A-F]{16}\\)")));
    EXPECT_NE(all.find("    Loaded Modules\n"), std::string::npos);
    // Sorted by base address.
    std::vector<unsigned long long> bases;
    std::regex module("DBG-MODULE<([0-9A-F]{16}) ");
    // Group 1 holds the base address in hex without a prefix, hence the explicit base 16 in the
    // conversion.
    for (auto it = std::sregex_iterator(all.begin(), all.end(), module); it != std::sregex_iterator(); ++it) {
        bases.push_back(std::stoull((*it)[1].str(), nullptr, 16));
    }
    ASSERT_GE(bases.size(), 2u);
    EXPECT_TRUE(std::is_sorted(bases.begin(), bases.end()));
}

TEST(ReportSections, ThreadCountsParametersManualWalksAndMemoryTitles) {
    Debug::CalibrateStackWalk();
    // More threads than a section shows.
    constexpr int kExtraThreads = 140;
    // The latches are declared before the threads that use them by reference, and release keeps
    // all of them alive while the report is written.
    std::latch release(1);
    std::latch started(kExtraThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kExtraThreads; ++i) {
        threads.emplace_back([&] {
            started.count_down();
            release.wait();
        });
    }
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return started.try_wait(); }, "every extra thread to start"));
    CollectingWriter w;
    Debug::WriteReportSections(&w,
                               Debug::kSectionStackDbgHelp | Debug::kSectionStackParameters |
                                   Debug::kSectionStackManual | Debug::kSectionCodeMemory |
                                   Debug::kSectionStackMemory,
                               nullptr);
    // Opened before the first check on the report, so that a failing ASSERT cannot leave this
    // function with 140 threads still blocked and not joined.
    release.count_down();
    for (auto& thread : threads) thread.join();
    const std::string all = Joined(w.lines);

    std::smatch counts;
    ASSERT_TRUE(std::regex_search(all, counts, std::regex("Showing (\\d+)/(\\d+) threads...\n"))) << all;
    // The section stops at 128 threads but still states how many there are: the 140 extra ones and
    // this one make at least 141.
    EXPECT_EQ(counts[1].str(), "128");
    EXPECT_GE(std::stoi(counts[2].str()), kExtraThreads + 1);
    // The parameters follow the displacement directly.
    EXPECT_TRUE(std::regex_search(all, std::regex("\\+\\d+\\(0x[0-9A-F]{16},")));
    // The complement of the check above: no frame may have a blank between the displacement and
    // its parameters.
    EXPECT_FALSE(std::regex_search(all, std::regex("\\+\\d+ \\(0x")));
    // The manual walk lists every captured thread: its walk under the column heads, or its failure line
    // (a thread that does not answer the capture in time, as under ThreadSanitizer).
    const size_t manual = all.find("    Stack Trace (Manual)\n");
    const size_t helped = all.find("    Stack Trace (Using DBGHELP.DLL)\n");
    ASSERT_NE(manual, std::string::npos);
    ASSERT_NE(helped, std::string::npos);
    // Both section titles occur in the same report, so only the text between them is searched.
    // This relies on the manual section coming first; otherwise the length would wrap round and
    // the rest of the report would be counted as well.
    const std::string manualText = all.substr(manual, helped - manual);
    // Counts by searching again from one character past each hit, which is exact for these texts
    // because they cannot overlap themselves.
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = manualText.find(what); at != std::string::npos; at = manualText.find(what, at + 1))
            ++n;
        return n;
    };
    // Every thread shown has its heading. The next check adds the two possible outcomes, a walk or
    // a failure line, and they must make up the same 128.
    EXPECT_EQ(count("--- Thread ID: "), 128u);
    EXPECT_EQ(
        count("Address  Frame    Logical addr  Module\n") + count("**** Unable to retrieve thread context"),
        128u);
    // One "Memory Dump" section for each memory bit (the code bytes need a captured state).
    static Debug::CapturedThreadState self[1];
    // With room for one state the capture returns just one, the calling thread's, as that is the
    // one put first.
    ASSERT_EQ(Debug::CaptureAllThreads(self, 1), 1u);
    CollectingWriter memory;
    Debug::WriteReportSections(&memory, Debug::kSectionCodeMemory | Debug::kSectionStackMemory, &self[0]);
    const std::string memoryText = Joined(memory.lines);
    size_t dumps = 0;
    // Both memory bits use the same title, so the two sections can only be told apart by counting.
    for (size_t at = memoryText.find("    Memory Dump\n"); at != std::string::npos;
         at = memoryText.find("    Memory Dump\n", at + 1)) {
        ++dumps;
    }
    EXPECT_EQ(dumps, 2u) << memoryText;
}

TEST(ReportSections, AThreadThatCouldNotBeCapturedOrWalkedGetsItsFailureLine) {
    static Debug::CapturedThreadState state;
    // Clears what an earlier run in the same process may have left in the static state.
    state = Debug::CapturedThreadState{};
    CollectingWriter w;
    // The missing context is looked at first. The state then passes through three stages: no
    // context, a context without frames, and a context with one frame. The first two write a line
    // and return true; the last writes nothing and returns false, which is why two lines are
    // expected in the end.
    EXPECT_TRUE(Debug::WriteCaptureFailure(&w, state));
    state.hasContext = true;
    EXPECT_TRUE(Debug::WriteCaptureFailure(&w, state));
    state.frameCount = 1;
    EXPECT_FALSE(Debug::WriteCaptureFailure(&w, state));
    EXPECT_EQ(w.lines, (std::vector<std::string>{"**** Unable to retrieve thread context, error: 258",
                                                 "**** StackWalk() returned FALSE, error: 0"}));
}

// One field holds the values of all cases, wide enough for 4000000000 and for the %lld case. The
// test narrows it to the type its conversion reads.
struct FormatCase {
    const char* format;
    long long value;
};

TEST(CrashFormat, IntegersAndTextsAsPrintfWouldWriteThem) {
    const FormatCase cases[] = {{"%d", -42},        {"%5d|", 42},   {"%-5d|", 42},    {"%05d", -42},
                                {"%u", 4000000000}, {"%x", 0xBEEF}, {"%08X", 0xBEEF}, {"%.3d", 7},
                                {"%+d", 5},         {"%#x", 255},   {"%lld", -1},     {"%2.2x", 0xA}};
    for (const auto& c : cases) {
        char ours[64];
        char theirs[64];
        // A variadic function reads its argument by what the format says, so each branch must pass
        // exactly that type. The long long test comes first, because a format such as "%llx" would
        // also match the search for x and lose its upper half.
        const bool wide = std::strstr(c.format, "ll") != nullptr;
        if (wide) {
            Debug::FormatText(ours, sizeof(ours), c.format, c.value);
            std::snprintf(theirs, sizeof(theirs), c.format, c.value);
        } else if (std::strchr(c.format, 'u') || std::strchr(c.format, 'x') || std::strchr(c.format, 'X')) {
            Debug::FormatText(ours, sizeof(ours), c.format, static_cast<unsigned>(c.value));
            std::snprintf(theirs, sizeof(theirs), c.format, static_cast<unsigned>(c.value));
        } else {
            Debug::FormatText(ours, sizeof(ours), c.format, static_cast<int>(c.value));
            std::snprintf(theirs, sizeof(theirs), c.format, static_cast<int>(c.value));
        }
        EXPECT_STREQ(ours, theirs) << c.format;
    }
    char out[64];
    Debug::FormatText(out, sizeof(out), "%-10s|%3s|%.2s|%c|%%", "Exe:", "Dec", "abc", 'P');
    EXPECT_STREQ(out, "Exe:      |Dec|ab|P|%");
    // Checked against a fixed text, since the C library would write this pointer as 0xc0000005:
    // here it has sixteen upper-case digits and no prefix.
    Debug::FormatText(out, sizeof(out), "%p", reinterpret_cast<void*>(0xC0000005));
    EXPECT_STREQ(out, "00000000C0000005") << "Windows-style pointers";
    // volatile hides the null from the compiler, which could otherwise see a null argument for %s
    // and warn about it.
    const char* volatile nothing = nullptr;
    Debug::FormatText(out, sizeof(out), "%s", nothing);
    EXPECT_STREQ(out, "(null)");

    // Cut to the buffer, always terminated.
    char small[6];
    // The result is the number of characters stored, 5 in a buffer of 6. snprintf would return 8
    // here, the length of the uncut text, so the two cannot be swapped where the result is used.
    EXPECT_EQ(Debug::FormatText(small, sizeof(small), "%s", "abcdefgh"), 5u);
    EXPECT_STREQ(small, "abcde");
}

TEST(CrashFormat, LocalTimeFromAnInstantAndAnOffset) {
    // The instant is in milliseconds since 1970 but the offset is in seconds: 3600 moves the clock
    // by one hour.
    struct Case {
        int64_t millis;
        int64_t offset;
        Debug::CivilTime expected;
    };
    // The cases sit at the edges: the leap day of 2000, the last millisecond of a year, and an
    // offset that carries 23:59:59.999 over into the next year as 00:59:59.999. The last goes
    // below zero: -3600 seconds has to be day -1 at 82800 seconds, 23:00 on 31 December 1969, so
    // plain division towards zero would not do.
    const Case cases[] = {
        {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
        {951782400123, 0, {2000, 2, 29, 0, 0, 0, 123}},
        {1798761599999, 0, {2026, 12, 31, 23, 59, 59, 999}},
        {1798761599999, 3600, {2027, 1, 1, 0, 59, 59, 999}},
        {0, -3600, {1969, 12, 31, 23, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto t = Debug::LocalTimeOf(c.millis, c.offset);
        EXPECT_EQ(t.year, c.expected.year) << c.millis;
        EXPECT_EQ(t.month, c.expected.month) << c.millis;
        EXPECT_EQ(t.day, c.expected.day) << c.millis;
        EXPECT_EQ(t.hour, c.expected.hour) << c.millis;
        EXPECT_EQ(t.minute, c.expected.minute) << c.millis;
        EXPECT_EQ(t.second, c.expected.second) << c.millis;
        EXPECT_EQ(t.millis, c.expected.millis) << c.millis;
    }
}

TEST(CrashNames, ExceptionNamesAndTheirFallbacks) {
    // Codes are matched in full and not by their severity bits: 0xC0000005 and 0xC00000FD have
    // different names, while 0x12345678 gets the general text.
    EXPECT_STREQ(Debug::ExceptionName(0xC0000005), "ACCESS_VIOLATION");
    EXPECT_STREQ(Debug::ExceptionName(0xC00000FD), "STACK_OVERFLOW");
    EXPECT_STREQ(Debug::ExceptionName(0x80000001), "GUARD_PAGE");
    EXPECT_STREQ(Debug::ExceptionName(0x40000015), "Aborted");
    // The code the Microsoft compiler uses for C++ exceptions gets no name of its own and shares
    // the text for unknown codes.
    EXPECT_STREQ(Debug::ExceptionName(0xE06D7363), "unknown exception");
    EXPECT_STREQ(Debug::ExceptionName(0x12345678), "unknown exception");
}

}  // namespace
