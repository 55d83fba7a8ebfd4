// The unwinder's view of this program: its own path and modules, thread start addresses, demangling.
#include "platform/crash/Unwind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Kept out of line, with a barrier in its body, so that it stays a real function whose address can
// be looked up.
__attribute__((noinline)) int PlatformUnwindTestFunction(int x) {
    asm volatile("" ::: "memory");
    return x + 1;
}

namespace {

TEST(PlatformUnwind, TheExecutablePathNamesThisProgram) {
    char path[4096];
    ASSERT_TRUE(platform::unwind::ExecutablePath(path, sizeof(path)));
    const std::string text(path);
    // Ties the test to the name of the test binary; renaming that target means changing this text.
    EXPECT_EQ(text.substr(text.rfind('/') + 1), "platform_tests");
}

TEST(PlatformUnwind, FunctionsOfOneProgramShareAModuleBase) {
    const uint64_t here =
        platform::unwind::ModuleBaseOf(reinterpret_cast<uint64_t>(&PlatformUnwindTestFunction));
    // A function from the platform layer, linked into the same program. If that layer became a
    // shared library, the two bases would differ.
    const uint64_t test =
        platform::unwind::ModuleBaseOf(reinterpret_cast<uint64_t>(&platform::unwind::ExecutablePath));
    // Two failed lookups would also be equal, so zero is ruled out first.
    EXPECT_NE(here, 0u);
    EXPECT_EQ(here, test);
}

TEST(PlatformUnwind, ThreadStartAddressesAreFound) {
    const uint64_t start = platform::unwind::ThreadStartReturnAddress();
    const uint64_t standard = platform::unwind::StandardThreadEntryReturnAddress();
    EXPECT_NE(start, 0u);
    EXPECT_NE(standard, 0u);
    EXPECT_NE(start, standard);
}

TEST(PlatformUnwind, DemanglesCppNamesAndLeavesOthers) {
    char out[256] = "untouched";
    ASSERT_TRUE(platform::unwind::Demangle("_ZN8platform6unwind14ExecutablePathEPcm", out, sizeof(out)));
    EXPECT_STREQ(out, "platform::unwind::ExecutablePath(char*, unsigned long)");
    // Room for eight characters and the terminator: the result is cut to "platform" and still
    // counts as success.
    char small[9];
    ASSERT_TRUE(platform::unwind::Demangle("_ZN8platform6unwind14ExecutablePathEPcm", small, sizeof(small)));
    EXPECT_STREQ(small, "platform");
    char plain[16] = "untouched";
    // "main" is not a mangled name, so the call returns false and leaves the buffer as it was.
    EXPECT_FALSE(platform::unwind::Demangle("main", plain, sizeof(plain)));
    EXPECT_STREQ(plain, "untouched");
}

}  // namespace
