// The minidump writer: every stream of a dump made from known contents reads back as written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MinidumpChecker.h"
#include "platform/crash/Minidump.h"
#include "platform/crash/Signals.h"
#include "support/TempDir.h"

namespace md = platform::minidump;

namespace {

// The dump copies memory from live addresses, so this array plays a thread's stack and g_heap a
// block elsewhere. Both addresses end up in the contents given to md::Write, and the test compares
// the bytes read back with the arrays.
alignas(16) uint8_t g_stack[4096];
alignas(16) uint8_t g_heap[512];

TEST(Minidump, StreamsReadBackAsWritten) {
    for (size_t i = 0; i < sizeof(g_stack); ++i) g_stack[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < sizeof(g_heap); ++i) g_heap[i] = static_cast<uint8_t>(255 - i);
    md::PrepareSystemInfo();

    platform::crash::ThreadContext context{};
    // The capture fills in the registers the test does not care about. It has to come before the
    // three assignments, which put in values easy to recognise; rsp lands 64 bytes into g_stack,
    // inside the stack range given for thread 1001.
    platform::crash::CaptureCurrentContext(&context);
    context.rip = 0x123456789A;
    context.rsp = reinterpret_cast<uintptr_t>(g_stack) + 64;
    context.rax = 0xAAAABBBBCCCCDDDD;

    const md::Thread threads[] = {
        {1001, &context, reinterpret_cast<uintptr_t>(g_stack), sizeof(g_stack)},
        {1002, nullptr, 0, 0},  // a thread that did not answer
    };
    md::Module modules[2]{};
    modules[0].base = 0x7F0000000000;
    modules[0].size = 0x21000;
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the d of "dule" would become part of \xB6. The two bytes are the UTF-8 form of
    // U+00F6, which the module name must give back as one UTF-16 unit.
    modules[0].path =
        "/opt/m\xC3\xB6"
        "dule/libdemo.so";
    // Only this module carries a CodeView record. modules[1] keeps the false from its value
    // initialisation, and its signature must read back empty.
    modules[0].hasCodeView = true;
    // The sixteen bytes run from 0xA0 to 0xA0 + 15 = 0xAF, so checking the first and the last
    // shows a shift or a cut.
    for (int i = 0; i < 16; ++i) modules[0].guid[i] = static_cast<uint8_t>(0xA0 + i);
    modules[0].debugPath =
        "/opt/m\xC3\xB6"
        "dule/libdemo.so";
    modules[1].base = 0x7F1000000000;
    modules[1].size = 0x1000;
    modules[1].path = "linux-vdso.so.1";
    const uint64_t parameters[] = {1, 0};
    const md::Exception exception{1001, 0xC0000005, context.rip, 2, parameters, &context};
    const char title[] = "Bootstrapper:  (build 2368)";
    // sizeof counts the terminating zero, so the stream holds it too. The comparison at the end
    // therefore builds its string with an explicit length.
    const md::UserStream user{4096, title, sizeof(title)};
    const md::MemoryRange memory[] = {
        {reinterpret_cast<uintptr_t>(g_heap), sizeof(g_heap)},
        {0x1000, 64},                                      // unreadable: zeros
        {reinterpret_cast<uintptr_t>(g_stack) + 100, 16},  // inside a stack: left out
        {reinterpret_cast<uintptr_t>(g_heap) + 8, 16},     // overlaps the first: left out
    };
    md::Contents contents{};
    contents.threads = threads;
    contents.threadCount = 2;
    contents.modules = modules;
    contents.moduleCount = 2;
    contents.exception = &exception;
    contents.userStreams = &user;
    contents.userStreamCount = 1;
    contents.memory = memory;
    contents.memoryCount = 4;
    contents.flags = 0x40;
    contents.timeStamp = 1766000000;

    testing_support::TempDir dir;
    const std::string path = dir / "test.dmp";
    const int fd = platform::crash::CreateNewFile(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(md::Write(fd, contents));
    platform::crash::CloseFile(fd);

    const auto d = testing_support::ReadMinidump(path);
    ASSERT_EQ(d.error, "");
    // Only the low 16 bits are the format's version; the upper half is left to the writer.
    EXPECT_EQ(d.version & 0xFFFF, 0xA793u);
    EXPECT_EQ(d.flags, 0x40u);
    // The standard types are threads, modules, memory, exception, system and misc information;
    // 4096 is the user stream from above. Each must occur exactly once.
    for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 15u, 4096u}) EXPECT_EQ(d.streams.count(type), 1u) << type;

    ASSERT_EQ(d.threads.size(), 2u);
    EXPECT_EQ(d.threads[0].id, 1001u);
    EXPECT_EQ(d.threads[0].stackStart, reinterpret_cast<uintptr_t>(g_stack));
    ASSERT_EQ(d.threads[0].stack.size(), sizeof(g_stack));
    EXPECT_EQ(std::memcmp(d.threads[0].stack.data(), g_stack, sizeof(g_stack)), 0);
    EXPECT_EQ(d.threads[0].Rip(), context.rip);
    EXPECT_EQ(d.threads[0].Rsp(), context.rsp);
    // 0x78 is the offset of Rax in the AMD64 CONTEXT record, and 0x30 below is that of
    // ContextFlags.
    EXPECT_EQ(d.threads[0].Read64(0x78), context.rax);
    uint32_t flags = 0;
    std::memcpy(&flags, d.threads[0].context.data() + 0x30, 4);
    EXPECT_EQ(flags, md::kContextAmd64Full);
    EXPECT_EQ(d.threads[1].id, 1002u);
    EXPECT_EQ(d.threads[1].Rip(), 0u);
    EXPECT_TRUE(d.threads[1].stack.empty());

    ASSERT_EQ(d.modules.size(), 2u);
    EXPECT_EQ(d.modules[0].base, 0x7F0000000000u);
    EXPECT_EQ(d.modules[0].size, 0x21000u);
    EXPECT_EQ(d.modules[0].name, u"/opt/m\u00F6dule/libdemo.so");
    EXPECT_EQ(d.modules[0].codeViewSignature, "RSDS");
    ASSERT_EQ(d.modules[0].guid.size(), 16u);
    EXPECT_EQ(d.modules[0].guid[0], 0xA0);
    EXPECT_EQ(d.modules[0].guid[15], 0xAF);
    EXPECT_EQ(d.modules[0].age, 0u);
    EXPECT_EQ(d.modules[0].debugPath,
              "/opt/m\xC3\xB6"
              "dule/libdemo.so");
    EXPECT_EQ(d.modules[1].name, u"linux-vdso.so.1");
    EXPECT_EQ(d.modules[1].codeViewSignature, "");

    // The stack is listed as memory too; the further ranges follow without overlaps.
    ASSERT_EQ(d.memory.size(), 3u);
    // Two of the four ranges are dropped, and the stack of thread 1001 is added in front: 4 - 2 +
    // 1 = 3 entries.
    EXPECT_EQ(d.memory[0].start, reinterpret_cast<uintptr_t>(g_stack));
    EXPECT_EQ(d.memory[1].start, reinterpret_cast<uintptr_t>(g_heap));
    ASSERT_EQ(d.memory[1].bytes.size(), sizeof(g_heap));
    EXPECT_EQ(std::memcmp(d.memory[1].bytes.data(), g_heap, sizeof(g_heap)), 0);
    EXPECT_EQ(d.memory[2].start, 0x1000u);
    EXPECT_EQ(d.memory[2].bytes, std::vector<uint8_t>(64, 0));

    EXPECT_EQ(d.exceptionThread, 1001u);
    EXPECT_EQ(d.exceptionCode, 0xC0000005u);
    EXPECT_EQ(d.exceptionAddress, context.rip);
    EXPECT_EQ(d.exceptionParameters, (std::vector<uint64_t>{1, 0}));
    ASSERT_EQ(d.exceptionContext.size(), 1232u);

    EXPECT_EQ(d.architecture, md::kArchitectureAmd64);
    EXPECT_EQ(d.processId, static_cast<uint32_t>(platform::crash::ProcessId()));
    const auto& titleStream = d.streams.at(4096);
    EXPECT_EQ(std::string(titleStream.begin(), titleStream.end()), std::string(title, sizeof(title)));
}

TEST(Minidump, StackRegionRunsFromBelowTheStackPointerToTheEndOfItsMapping) {
    uint64_t start = 0;
    uint64_t size = 0;
    const auto sp = reinterpret_cast<uint64_t>(&start);
    // The address of a local serves as the stack pointer. The region has to reach at least 64
    // bytes below it and still contain it, within the limit of 1 << 20 bytes.
    ASSERT_TRUE(md::StackRegion(sp, 1 << 20, &start, &size));
    EXPECT_LE(start, sp - 64);
    EXPECT_GT(start + size, sp);
    EXPECT_LE(size, 1u << 20);
    EXPECT_TRUE(md::StackRegion(sp, 256, &start, &size));
    // A small limit cuts the region to exactly that size and is no failure. An address such as
    // 0x10, which lies in no stack, is one.
    EXPECT_EQ(size, 256u);
    EXPECT_FALSE(md::StackRegion(0x10, 256, &start, &size));
}

TEST(Minidump, WriteFailsOnABadFile) {
    md::Contents contents{};
    EXPECT_FALSE(md::Write(-1, contents));
}

}  // namespace
