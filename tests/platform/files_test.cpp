// Private directories: made with their parents, an existing one made private, and what is no
// directory (or a link, or another user's) refused with its reason; files opened only when
// they are what is asked for.
#include "platform/files.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(MakePrivateDirectory, MakesTheMissingOnesAndTheLastOnePrivate)
{
    testutil::TempDir dir;
    const fs::path open = dir.path() / "open", openParent = dir.path() / "parent";
    for (const fs::path& made : {open, openParent}) {
        fs::create_directory(made);
        ::chmod(made.c_str(), 0755);
    }
    const mode_t top = modeOf(dir.path());
    {
        std::ofstream(dir.path() / "file") << "x";
    }
    const struct {
        const char* name;
        fs::path path;
        bool made;
        std::vector<fs::path> privateOnes;
        const char* reason;
    } cases[] = {
        {"new, with new parents", dir.path() / "a/b/c", true,
         {dir.path() / "a", dir.path() / "a/b", dir.path() / "a/b/c"}, ""},
        {"there, open to others", open, true, {open}, ""},
        {"below an open parent", openParent / "inner", true, {openParent / "inner"}, ""},
        {"a file", dir.path() / "file", false, {}, "is not a directory"},
        {"below a file", dir.path() / "file/inner", false, {}, "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(platform::makePrivateDirectory(c.path.string(), error), c.made) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        for (const fs::path& made : c.privateOnes)
            EXPECT_EQ(modeOf(made), 0700u) << made;
    }
    // Parents that were there keep their modes.
    EXPECT_EQ(modeOf(openParent), 0755u);
    EXPECT_EQ(modeOf(dir.path()), top);
}

// A link planted under the name, or another user's directory, is refused and left as it is:
// nothing is made private or written behind it.
TEST(MakePrivateDirectory, RefusesALinkOrAnotherUsersDirectory)
{
    testutil::TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere", theirs = dir.path() / "theirs";
    for (const fs::path& made : {elsewhere, theirs}) {
        fs::create_directory(made);
        ::chmod(made.c_str(), 0755);
    }
    fs::create_directory_symlink(elsewhere, dir.path() / "link");
    const struct {
        const char* name;
        fs::path path;
        fs::path untouched;
        const char* reason;
        bool asRoot; // giving a directory away needs root
    } cases[] = {
        {"a link to a directory", dir.path() / "link", elsewhere, "is refused: it is a symbolic link", false},
        {"another user's directory", theirs, theirs, "is refused: it belongs to user 65533, not to you", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRoot) {
            if (::geteuid() != 0)
                continue;
            ASSERT_EQ(::chown(c.path.c_str(), testutil::kStranger, testutil::kStranger), 0);
        }
        std::string error;
        EXPECT_FALSE(platform::makePrivateDirectory(c.path.string(), error));
        EXPECT_EQ(error, c.path.string() + " " + c.reason);
        EXPECT_EQ(modeOf(c.untouched), 0755u);
    }
}

// Opened without following a link and checked on the descriptor: kind, owner, who may write.
TEST(OpenChecked, OpensOnlyWhatMeetsTheDemand)
{
    testutil::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    ::chmod((dir.path() / "file").c_str(), 0644);
    std::ofstream(dir.path() / "open") << "x";
    ::chmod((dir.path() / "open").c_str(), 0666);
    fs::create_symlink(dir.path() / "file", dir.path() / "link");
    ::mkfifo((dir.path() / "pipe").c_str(), 0600);
    const platform::FileDemand file{}, trusted{.rootMayOwn = true, .onlyOwnerWrites = true},
        directory{.directory = true};
    const struct {
        const char* name;
        platform::FileDemand demand;
        int flags;
        const char* reason; // "" when it opens
    } cases[] = {
        {"file", file, O_RDONLY, ""},
        {"file", directory, O_RDONLY, "it is not a directory"},
        {"link", file, O_RDONLY, "it is a symbolic link"},
        {"link", file, O_WRONLY | O_CREAT, "it is a symbolic link"},
        {"pipe", file, O_RDONLY, "it is not a regular file"},
        {"pipe", file, O_WRONLY, "it is not a regular file"}, // and no wait for a reader
        {"open", file, O_RDONLY, ""},
        {"open", trusted, O_RDONLY, "every user may change it (mode 0666)"},
        {"missing", file, O_RDONLY, "No such file or directory"},
        {"new", file, O_WRONLY | O_CREAT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.reason);
        std::string error;
        const int fd = platform::openChecked((dir.path() / c.name).string(), c.flags, c.demand, error);
        EXPECT_EQ(fd >= 0, *c.reason == 0);
        EXPECT_EQ(error, c.reason);
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_EQ(modeOf(dir.path() / "new"), 0600u);
    EXPECT_EQ(testutil::readFile(dir.path() / "file"), "x");
}

} // namespace
