// Path helpers: file names, extensions, trailing separators and joining with either separator.
#include "foundation/text/Path.h"

#include "foundation/text/String.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace vs = Veltrane::String;

TEST(PathParts, FileNameAndExtension) {
    struct Case {
        const char* path;
        const char* fileName;
        const char* extension;
        // The answer when the dot is to be left out.
        const char* extensionSkipped;
    };
    // Only a dot in the file name counts, so "dir.d/file" has no extension, and of several dots
    // the last one decides. "name." has the extension ".", which is empty once the dot is skipped.
    const Case cases[] = {
        {"C:\\dir\\file.txt", "file.txt", ".txt", "txt"},
        {"dir.d/file", "file", "", ""},
        {"a.tar.gz", "a.tar.gz", ".gz", "gz"},
        {"dir/", "", "", ""},
        {"name.", "name.", ".", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(vs::GetFileName(c.path), c.fileName) << c.path;
        EXPECT_STREQ(vs::GetExtension(c.path, false), c.extension) << c.path;
        EXPECT_STREQ(vs::GetExtension(c.path, true), c.extensionSkipped) << c.path;
    }
    const char* path = "dir.d/file";
    // A missing extension is answered with the path's own terminator, here at offset 10, not with
    // a separate empty text.
    EXPECT_EQ(vs::GetExtension(path, false), path + 10);
    EXPECT_STREQ(vs::GetFileName(nullptr), "");
    EXPECT_STREQ(vs::GetExtension(nullptr, true), "");
}

TEST(PathSplit, FolderAndNameBounded) {
    char folder[8];
    char name[5];
    // The folder's capacity comes first and its buffer last, with the name's pair between them.
    // The folder keeps its closing separator.
    EXPECT_TRUE(vs::SplitPath(sizeof(folder), name, sizeof(name), "a/b\\c.x", folder));
    EXPECT_STREQ(folder, "a/b\\");
    EXPECT_STREQ(name, "c.x");
    // Each part is cut to its own buffer: seven bytes of "abcdefgh/" and four of "longname". The
    // answer is false, but both results are terminated.
    EXPECT_FALSE(vs::SplitPath(sizeof(folder), name, sizeof(name), "abcdefgh/longname", folder));
    EXPECT_STREQ(folder, "abcdefg");
    EXPECT_STREQ(name, "long");
    // A null path counts as an empty one and succeeds.
    EXPECT_TRUE(vs::SplitPath(sizeof(folder), name, sizeof(name), nullptr, folder));
    EXPECT_STREQ(folder, "");
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(vs::SplitPath(sizeof(folder), name, sizeof(name), "plan", folder));
    EXPECT_STREQ(folder, "");
    EXPECT_STREQ(name, "plan");
}

TEST(PathTrailingSeparator, AddAndRemove) {
    struct Case {
        const char* start;
        // May be smaller than the real buffer, to test the bound.
        size_t capacity;
        // 0 means: use the kind of separator already in the text, or a backslash if there is none.
        char separator;
        const char* expected;
        // False when characters had to give way to the separator.
        bool whole;
    };
    // "C:/x\" ends in the other kind, so its last character is replaced and none is added. "abc"
    // with capacity 4 has no room for a fourth character, so "c" makes way and "ab/" remains. In
    // "a" plus "é" both bytes of the "é" go, since half a character must not stay.
    const Case cases[] = {
        {"C:/x\\", 16, 0, "C:/x/", true},   {"C:\\x", 16, 0, "C:\\x\\", true},
        {"x", 16, 0, "x\\", true},          {"a/b", 16, '\\', "a/b\\", true},
        {"a/b/", 16, '/', "a/b/", true},    {"abcd", 4, '/', "ab/", false},
        {"abc", 4, '/', "ab/", false},      {"abc", 5, '/', "abc/", true},
        {"a\xC3\xA9", 4, '/', "a/", false}, {"", 16, 0, "\\", true},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // Copied with the full 16 bytes, so that "abcd" has no terminator within the capacity of 4
        // tested next.
        vs::Copy(sizeof(buffer), buffer, c.start);
        EXPECT_EQ(vs::AddTrailingSeparator(buffer, c.capacity, c.separator), c.whole) << c.start;
        EXPECT_STREQ(buffer, c.expected) << c.start;
    }
    // Room for three characters leaves "a/c". Dropping "c" for the separator gives "a/", which
    // already ends in one, so no second is added.
    char unterminated[4] = {'a', '/', 'c', 'd'};
    EXPECT_FALSE(vs::AddTrailingSeparator(unterminated, sizeof(unterminated), 0));
    EXPECT_STREQ(unterminated, "a/");
    // Capacity 1 holds only a terminator, so the text must stay unchanged.
    char small[2] = "a";
    (void)vs::AddTrailingSeparator(small, 1, '/');
    EXPECT_STREQ(small, "a");

    char path[] = "a/b//";
    // Each call takes off at most one separator, so "a/b//" needs two calls and the third changes
    // nothing.
    vs::RemoveTrailingSeparator(path);
    EXPECT_STREQ(path, "a/b/");
    vs::RemoveTrailingSeparator(path);
    vs::RemoveTrailingSeparator(path);
    EXPECT_STREQ(path, "a/b");
    vs::RemoveTrailingSeparator(nullptr);
}

TEST(PathJoin, UsesTheFolderSeparatorThroughout) {
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // The first separator in the folder sets the kind for the whole result: "a/b\c" and "d" give
    // "a/b/c/d". Separators at the start of the name are dropped, even before an empty folder. A
    // null name still closes the folder with a separator.
    const Case cases[] = {
        {"C:/a/", "\\b", "C:/a/b"},    {"C:\\a", "b/c", "C:\\a\\b\\c"}, {"", "/x/y", "x/y"},
        {nullptr, "name", "name"},     {"dir", nullptr, "dir\\"},       {"a/b\\c", "d", "a/b/c/d"},
        {"/root", "\\\\x", "/root/x"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        EXPECT_TRUE(vs::JoinPath(buffer, sizeof(buffer), c.folder, c.name));
        EXPECT_STREQ(buffer, c.expected);
        // JoinPathString takes the name first and the folder second, the reverse of JoinPath.
        EXPECT_EQ(vs::JoinPathString(c.name, c.folder), c.expected);
    }
}

TEST(PathJoin, ReportsACutResultAndStaysTerminated) {
    char buffer[8];
    // "folder" and its separator fill seven bytes, so nothing of the name fits.
    EXPECT_FALSE(vs::JoinPath(buffer, sizeof(buffer), "folder", "name"));
    EXPECT_STREQ(buffer, "folder\\");
    EXPECT_FALSE(vs::JoinPath(buffer, sizeof(buffer), "fo", "longname"));
    EXPECT_STREQ(buffer, "fo\\long");
}

TEST(PathJoin, JoinPathStringIsNotLimitedTo260Bytes) {
    const std::string folder(300, 'f');
    // The folder holds no separator, so a backslash is used, and the result is 305 bytes long.
    const std::string joined = vs::JoinPathString("name", folder.c_str());
    EXPECT_EQ(joined, folder + "\\name");
}

TEST(PathSeparators, NormalizeAndConvert) {
    char buffer[32];
    // The first separator found, here a backslash, replaces the others. The answer leaves out the
    // terminator.
    EXPECT_EQ(vs::NormalizeSeparators(buffer, "a\\b/c\\d", sizeof(buffer)), 7u);
    EXPECT_STREQ(buffer, "a\\b\\c\\d");
    // Capacity 4 keeps three characters, and the backslash among them is still converted.
    vs::NormalizeSeparators(buffer, "/x\\y", 4);
    EXPECT_STREQ(buffer, "/x/");
    char inPlace[] = "p/q\\r";
    // Source and destination may be the same buffer, since each character is replaced by exactly
    // one.
    vs::NormalizeSeparators(inPlace, inPlace, sizeof(inPlace));
    EXPECT_STREQ(inPlace, "p/q/r");
    EXPECT_EQ(vs::CopyToForwardSlashes(buffer, "a\\b/c", sizeof(buffer)), 5u);
    EXPECT_STREQ(buffer, "a/b/c");
    // The answer is the number of bytes written after the cut, not the length of the source.
    EXPECT_EQ(vs::CopyToBackslashes(buffer, "a\\b/c", 4), 3u);
    EXPECT_STREQ(buffer, "a\\b");
}

}  // namespace
