/*
 * Checks how errno values become Win32 error numbers. One test runs a table through the mapping
 * that takes an errno and a context; the other uses the mapping that also looks at the path, to
 * tell a missing file from a missing folder.
 */
#include "platform/error/Win32Error.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <cerrno>
#include <string>

namespace {

struct Case {
    int err;
    platform::ErrnoContext context;
    uint32_t code;
};

TEST(Win32Error, MapsErrnoToWin32Numbers) {
    using platform::ErrnoContext;
    // EEXIST is the one errno listed twice: it gives 80 for a file and 183 for a directory, so
    // callers must pass the right context.
    const Case cases[] = {
        {0, ErrnoContext::Generic, 0},
        {ENOENT, ErrnoContext::Generic, 2},
        {EACCES, ErrnoContext::Generic, 5},
        {EPERM, ErrnoContext::Generic, 5},
        {EBADF, ErrnoContext::Generic, 6},
        {EINVAL, ErrnoContext::Generic, 87},
        {EEXIST, ErrnoContext::File, 80},
        {EEXIST, ErrnoContext::Directory, 183},
        {ENOSPC, ErrnoContext::Generic, 112},
        {EDQUOT, ErrnoContext::Generic, 112},
        {ENOTEMPTY, ErrnoContext::Generic, 145},
        {EXDEV, ErrnoContext::Generic, 17},
        {ENAMETOOLONG, ErrnoContext::Generic, 206},
        {EBUSY, ErrnoContext::Generic, 32},
        {ETXTBSY, ErrnoContext::Generic, 32},
        {EHOSTDOWN, ErrnoContext::Generic, 31},  // anything unmapped is a general failure, never success
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Win32FromErrno(c.err, c.context), c.code) << "errno " << c.err;
    }
}

TEST(Win32Error, MissingParentIsPathNotFound) {
    testing_support::TempDir dir;
    const std::string inExisting = dir / "missing.txt";
    const std::string inMissing = dir / "nofolder/missing.txt";
    // The same path with backslashes must give the same answer, so the parent check has to
    // understand both separators.
    std::string backslashed = inMissing;
    for (char& c : backslashed) {
        if (c == '/') c = '\\';
    }
    EXPECT_EQ(platform::Win32FromErrnoForPath(ENOENT, inExisting.c_str()), 2u);
    // The errno is ENOENT in each call; only the absent "nofolder" turns 2 into 3. A bare file
    // name has no folder part to miss and stays at 2.
    EXPECT_EQ(platform::Win32FromErrnoForPath(ENOENT, inMissing.c_str()), 3u);
    EXPECT_EQ(platform::Win32FromErrnoForPath(ENOENT, backslashed.c_str()), 3u);
    EXPECT_EQ(platform::Win32FromErrnoForPath(ENOENT, "relative.txt"), 2u);
}

}  // namespace
