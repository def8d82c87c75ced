// Private directories: made with their parents, an existing one made private, and what is no
// directory refused with its reason.
#include "platform/files.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

} // namespace
