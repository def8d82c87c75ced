#include "smartcard/pkcs11loader.h"

#include "smartcard/profilestring.h"
#include "support/program.h"
#include "support/test_util.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testutil::kStranger;

namespace {

const char* const notFoundText =
    "Error: PKCS#11 dynamic link library not found!\n\n\nApplication will be closed!";

// Works from left to right and goes on behind each inserted value, so a value that itself contains
// the token is not expanded again. The token must not be empty, as that would match everywhere.
std::string replaceAll(std::string text, const std::string& token, const std::string& value)
{
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

// The mode is set after the temporary stream has closed the file, so the umask has no say in it;
// the cases depend on exact modes such as 0664 and 0666.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// Makes a real copy, not a link, so each one has its own mode and owner, and loadedFrom can tell
// them apart though the contents are the same. copy_file throws when the target already exists.
void copyLibrary(const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(KESTROVA_NOT_P11, to);
}

// What a case plants in the test directory before the probe runs, in order: a copy of a library,
// a text or a link (with the folders on the way), or only a mode or an owner for what is there.
struct Planted {
    enum Kind { Existing, Library, Marker, Text, Link };
    Kind kind;
    std::string path;                // relative to the test directory; "" is the directory itself
    std::string content;             // Text: its text; Link: where it leads ("$DIR": the test directory)
    std::optional<fs::perms> mode;   // none: as made
    bool stranger = false;           // given to kStranger, which needs root
};

enum class Owner { You, Stranger };
constexpr int kAsMade = -1;

Planted entry(Planted::Kind kind, const char* path, const char* content, int mode, Owner owner)
{
    return {kind, path, content, mode == kAsMade ? std::nullopt : std::optional<fs::perms>(fs::perms(mode)),
            owner == Owner::Stranger};
}
// A copy of a library that is no PKCS#11 module.
Planted library(const char* path, int mode = kAsMade, Owner owner = Owner::You)
{
    return entry(Planted::Library, path, "", mode, owner);
}
// A copy of the module that leaves a mark when its code runs.
Planted marker(const char* path, int mode = kAsMade, Owner owner = Owner::You)
{
    return entry(Planted::Marker, path, "", mode, owner);
}
Planted text(const char* path, const char* content)
{
    return entry(Planted::Text, path, content, kAsMade, Owner::You);
}
Planted linked(const char* path, const char* to, Owner owner = Owner::You)
{
    return entry(Planted::Link, path, to, kAsMade, owner);
}
Planted existing(const char* path, int mode, Owner owner = Owner::You)
{
    return entry(Planted::Existing, path, "", mode, owner);
}

bool givesAway(const std::vector<Planted>& plants)
{
    return std::any_of(plants.begin(), plants.end(), [](const Planted& p) { return p.stranger; });
}

void plant(const fs::path& dir, const std::vector<Planted>& plants)
{
    for (const Planted& p : plants) {
        const fs::path path = p.path.empty() ? dir : dir / p.path;
        const std::string content = replaceAll(p.content, "$DIR", dir.string());
        if (p.kind == Planted::Library || p.kind == Planted::Marker) {
            fs::create_directories(path.parent_path());
            fs::copy_file(p.kind == Planted::Library ? KESTROVA_NOT_P11 : KESTROVA_MARKER_P11, path);
        } else if (p.kind == Planted::Text) {
            writeFile(path, content);
        } else if (p.kind == Planted::Link) {
            fs::create_directories(path.parent_path());
            fs::create_symlink(content, path);
        }
        if (p.mode)
            fs::permissions(path, *p.mode);
        if (p.stranger) {
            ASSERT_EQ(lchown(path.c_str(), kStranger, kStranger), 0) << path;
        }
    }
}

// What the loader probe (loaderprobe.cpp) wrote: "<key> <value>" lines.
struct ProbeRun {
    testutil::ProgramRun run;

    // The values of the lines with `key`, in order.
    std::vector<std::string> all(const std::string& key) const
    {
        std::vector<std::string> values;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key + " "))
                values.push_back(line.substr(key.size() + 1));
        return values;
    }
    std::string first(const std::string& key) const
    {
        const std::vector<std::string> values = all(key);
        return values.empty() ? std::string() : values.front();
    }
    // The lines with `key` as one text, one a line.
    std::string text(const std::string& key) const
    {
        std::string joined;
        for (const std::string& value : all(key))
            joined += (joined.empty() ? "" : "\n") + value;
        return joined;
    }
};

// Runs the probe in `dir` with `arguments`; `environment` on top of this process's, and
// KESTROVA_MODULE_RAN ("ran" in `dir`) for the marking module. `inChild` runs before the probe
// does (to become another user, say).
ProbeRun runProbe(const fs::path& dir, const QStringList& arguments,
                  const std::vector<std::pair<QString, QString>>& environment = {},
                  const std::function<void()>& inChild = {})
{
    testutil::ProgramOptions options;
    options.workingDirectory = dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTROVA_MODULE_RAN"), QStringLiteral("ran"));
    for (const auto& [name, value] : environment)
        env.insert(name, value);
    options.environment = env;
    options.inChild = inChild;
    return {testutil::runProgram(QStringLiteral(KESTROVA_LOADER_PROBE), arguments, options)};
}

// The probe's options for `search`.
QStringList searchArguments(const fs::path& dir, const std::vector<std::string>& builtIn, const std::string& ownPath)
{
    QStringList arguments{"--system", QString::fromStdString((dir / "system").string()), "--programs",
                          QString::fromStdString((dir / "programs").string()), "--own", QString::fromStdString(ownPath)};
    for (const std::string& candidate : builtIn)
        arguments << "--built-in" << QString::fromStdString(candidate);
    return arguments;
}

} // namespace

// Each token is replaced at most once, and only in its exact upper-case spelling with both percent
// signs. With /sys and /opt, a%SYSTEM%b%SYSTEM% becomes a/sysb%SYSTEM%, the second token staying
// as text, while %SYSTEM%%APPDIR%, one of each, becomes /sys/opt.
TEST(ExpandModuleCandidate, ReplacesFirstExactTokenOfEach)
{
    const struct {
        const char* candidate;
        const char* expanded;
    } cases[] = {
        {"%SYSTEM%/libsmartp11.so", "/sys/libsmartp11.so"},
        {"%APPDIR%/Personal/lib/libpersonal.so", "/opt/Personal/lib/libpersonal.so"},
        {"%system%/libsmartp11.so", "%system%/libsmartp11.so"},
        {"%APPDIR%/x%APPDIR%.so", "/opt/x%APPDIR%.so"},
        {"a%SYSTEM%b%SYSTEM%", "a/sysb%SYSTEM%"},
        {"%SYSTEM%%APPDIR%", "/sys/opt"},
        {"%SYSTEM", "%SYSTEM"},
        {"libsmartp11.so", "libsmartp11.so"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expandModuleCandidate(c.candidate, "/sys", "/opt"), c.expanded) << c.candidate;
}

// The reader has to ignore case and surrounding blanks in section and key names, strip blanks and
// quotes from values, take the first of two equal keys and keep to the section asked for:
// Library1=wrong under [Other] must not be found.
TEST(PrivateProfileString, ReadsAsTheProfileServiceDoes)
{
    testutil::TempDir dir;
    const fs::path ini = dir.path() / "libp11.ini";
    writeFile(ini, "; comment\n[Other]\nLibrary1=wrong\n[ smartcarddynload ]\n"
                   "  library1 = /a/b.so  \nLibrary2=\"/quoted path.so\"\nLibrary2=second\nLong=" +
                       std::string(300, 'x') + "\n");
    // The size includes room for a terminator, so 260 leaves at most 259 characters: the value of
    // 300 comes back cut to 259.
    const auto read = [&](const char* key, std::size_t size = 260) {
        return getPrivateProfileString("SmartCardDynLoad", key, "dflt", ini.string(), size);
    };
    EXPECT_EQ(read("Library1"), "/a/b.so");
    EXPECT_EQ(read("Library2"), "/quoted path.so");
    EXPECT_EQ(read("Library3"), "dflt");
    EXPECT_EQ(read("Long"), std::string(259, 'x'));
    EXPECT_EQ(getPrivateProfileString("SmartCardDynLoad", "Library1", "", (dir.path() / "none.ini").string(), 260), "");
}

// The group of ./libp11.ini.
enum class IniGroup {
    AsCreated,
    OwnersPrivate, // the owner's primary group, nobody else's
    Shared,        // the primary group of another user ("nobody")
};

struct LoaderCase {
    const char* name;
    const char* ini = nullptr; // contents of ./libp11.ini, "$DIR" standing for the test directory; null: none
    std::vector<std::string> builtIn;
    const char* expected = nullptr; // the file that must load, relative to the test directory; null: none loads
    fs::perms iniMode = fs::perms(0644);
    const char* ownPath = "";
    IniGroup group = IniGroup::AsCreated;
    const char* refusal = nullptr; // why the list or a module is refused, in the trace and the error
                                   // box; "$SHARED" stands for the shared group's id, "$DIR" for the
                                   // test directory
    std::vector<Planted> planted = {};
    bool flip = false;   // link.so is turned to evil.so (a module that marks that it ran) right as
                         // the dynamic loader opens the module
};

class LoaderChoice : public ::testing::TestWithParam<LoaderCase> {
protected:
    void SetUp() override
    {
        copyLibrary(dir.path() / "programs/Personal/lib/libpersonal.so");
        copyLibrary(dir.path() / "system/libsmartp11.so");
        copyLibrary(dir.path() / "%system%/libsmartp11.so");
        copyLibrary(dir.path() / "programs/x%APPDIR%.so");
        copyLibrary(dir.path() / "good.so");
        writeFile(dir.path() / "notalib.so", "not a library\n");
        fs::copy_file(KESTROVA_MARKER_P11, dir.path() / "evil.so");
    }

    testutil::TempDir dir;
};

TEST_P(LoaderChoice, LoadsTheRightCandidate)
{
    const LoaderCase& c = GetParam();
    const bool needsRoot = c.group != IniGroup::AsCreated || givesAway(c.planted);
    if (needsRoot && geteuid() != 0)
        GTEST_SKIP() << "giving a file a group or owner of choice needs root";
    if (c.ini) {
        const fs::path ini = dir.path() / "libp11.ini";
        writeFile(ini, replaceAll(c.ini, "$DIR", dir.str()), c.iniMode);
        if (c.group != IniGroup::AsCreated) {
            const passwd* nobody = getpwnam("nobody");
            ASSERT_TRUE(nobody);
            const gid_t group = c.group == IniGroup::OwnersPrivate ? getgid() : nobody->pw_gid;
            ASSERT_EQ(chown(ini.c_str(), static_cast<uid_t>(-1), group), 0);
        }
    }
    ASSERT_NO_FATAL_FAILURE(plant(dir.path(), c.planted));
    fs::create_directory(dir.path() / "log");
    // Without what the machine registers with p11-kit, which these cases do not control.
    const QStringList arguments = searchArguments(dir.path(), c.builtIn, c.ownPath) << "--no-p11-kit" << "search";
    std::vector<std::pair<QString, QString>> environment;
    if (c.flip)
        environment = {{"LD_AUDIT", KESTROVA_FLIP_AUDIT}, {"KESTROVA_FLIP_LINK", "link.so"}, {"KESTROVA_FLIP_TO", "evil.so"}};
    const ProbeRun probe = runProbe(dir.path(), arguments, environment);
    ASSERT_TRUE(probe.run.succeeded()) << probe.run.report();
    const passwd* nobody = getpwnam("nobody");
    const std::string refusal =
        c.refusal ? replaceAll(replaceAll(c.refusal, "$SHARED", std::to_string(nobody ? nobody->pw_gid : 0)), "$DIR", dir.str())
                  : "";
    if (c.expected) {
        // The file the dynamic loader mapped, and the one the loader names.
        const fs::path expected = dir.path() / c.expected;
        std::error_code ec;
        EXPECT_EQ(probe.first("search"), "1") << probe.run.out;
        EXPECT_TRUE(fs::equivalent(probe.first("mapped"), expected, ec)) << probe.run.out;
        EXPECT_TRUE(fs::equivalent(probe.first("module"), expected, ec)) << probe.run.out;
        // No code but that of the module checked ran.
        EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    } else {
        EXPECT_EQ(probe.first("search"), "0") << probe.run.out;
        EXPECT_EQ(probe.text("report"), notFoundText + (c.refusal ? "\n\n" + refusal + "." : std::string()));
    }
    // The refusal is traced; a list that is followed leaves no line.
    const std::vector<std::string> trace = testutil::traceMessages(testutil::readFile(dir.path() / "log/trace.log"));
    EXPECT_EQ(trace, c.refusal ? std::vector<std::string>{refusal} : std::vector<std::string>{});
}

void PrintTo(const LoaderCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<std::string> builtIns = {"%APPDIR%/Personal/lib/libpersonal.so", "libsmartp11.so",
                                           "%SYSTEM%/libsmartp11.so"};

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderChoice,
    ::testing::Values(
        LoaderCase{"BuiltInFirstCandidate", nullptr, builtIns, "programs/Personal/lib/libpersonal.so"},
        LoaderCase{"BuiltInFallsThroughToSystemDir", nullptr,
                   {"%APPDIR%/Missing/libpersonal.so", "libsmartp11.so", "%SYSTEM%/libsmartp11.so"},
                   "system/libsmartp11.so"},
        LoaderCase{"NothingLoads", nullptr, {"%APPDIR%/Missing/libpersonal.so", "libsmartp11.so"}, nullptr},
        LoaderCase{"ListStopsAtFirstGap", "[SmartCardDynLoad]\nLibrary1=$DIR/notalib.so\nLibrary3=$DIR/good.so\n",
                   builtIns, nullptr},
        LoaderCase{"EmptyListTriesNothing", "", builtIns, nullptr},
        LoaderCase{"ListSkipsWhatIsNoLibrary", "[SmartCardDynLoad]\nLibrary1=$DIR/notalib.so\nLibrary2=$DIR/good.so\n",
                   builtIns, "good.so"},
        LoaderCase{"LowerCaseTokenStaysAsWritten", "[SmartCardDynLoad]\nLibrary1=$DIR/%system%/libsmartp11.so\n",
                   builtIns, "%system%/libsmartp11.so"},
        LoaderCase{"OnlyFirstAppDirExpanded", "[SmartCardDynLoad]\nLibrary1=%APPDIR%/x%APPDIR%.so\n", builtIns,
                   "programs/x%APPDIR%.so"},
        LoaderCase{"OwnFileNameSkipped", "[SmartCardDynLoad]\nLibrary1=libc.so.6\nLibrary2=$DIR/good.so\n",
                   builtIns, "good.so", fs::perms(0644), "/usr/bin/LIBC.SO.6"},
        LoaderCase{"ListOthersMayChangeIsIgnored", "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                   {"%SYSTEM%/libsmartp11.so"}, "system/libsmartp11.so", fs::perms(0666), "", IniGroup::AsCreated,
                   "./libp11.ini is ignored: every user may change it (mode 0666)"},
        // The usual umask 002 set-up: group-writable, but the group is the owner's alone.
        LoaderCase{"GroupWritableInTheOwnersPrivateGroupIsFollowed", "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                   {"%SYSTEM%/libsmartp11.so"}, "good.so", fs::perms(0664), "", IniGroup::OwnersPrivate},
        LoaderCase{"GroupWritableInASharedGroupIsIgnored", "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                   {"%SYSTEM%/libsmartp11.so"}, "system/libsmartp11.so", fs::perms(0664), "", IniGroup::Shared,
                   "./libp11.ini is ignored: group $SHARED, which is not its owner's own, may change it (mode 0664)"},
        LoaderCase{"IgnoredListIsNamedWhenNothingLoads", "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                   {"%APPDIR%/Missing/libpersonal.so"}, nullptr, fs::perms(0664), "", IniGroup::Shared,
                   "./libp11.ini is ignored: group $SHARED, which is not its owner's own, may change it (mode 0664)"},
        // The list is read through one descriptor, which must be the file itself.
        LoaderCase{.name = "ListBehindALinkIsIgnored",
                   .builtIn = {"%SYSTEM%/libsmartp11.so"},
                   .expected = "system/libsmartp11.so",
                   .refusal = "./libp11.ini is ignored: it is a symbolic link",
                   .planted = {text("list.ini", "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n"),
                               linked("libp11.ini", "$DIR/list.ini")}},
        LoaderCase{.name = "ListInAFolderOthersMayChangeIsIgnored",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                   .builtIn = {KESTROVA_NOT_P11}, // outside that folder
                   .expected = KESTROVA_NOT_P11,
                   .refusal =
                       "./libp11.ini is ignored: its folder $DIR is refused: every user may change it (mode 0777)",
                   .planted = {existing("", 0777)}},
        // A module must be named by an absolute path; a bare name goes only from the built-in list
        // to the dynamic loader's search of the system's folders.
        LoaderCase{.name = "ModuleByARelativePathIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=./good.so\n",
                   .builtIn = builtIns,
                   .expected = nullptr,
                   .refusal = "PKCS#11 module ./good.so is refused: it is not named by an absolute path"},
        LoaderCase{.name = "ModuleByABareNameFromTheListIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=libc.so.6\nLibrary2=$DIR/good.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .refusal = "PKCS#11 module libc.so.6 is refused: it is not named by an absolute path"},
        LoaderCase{.name = "ModuleOthersMayChangeIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/open.so\nLibrary2=$DIR/good.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .refusal = "PKCS#11 module $DIR/open.so is refused: every user may change it (mode 0666)",
                   .planted = {library("open.so", 0666)}},
        LoaderCase{.name = "ModuleOfAnotherUserIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/theirs.so\nLibrary2=$DIR/good.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .refusal = "PKCS#11 module $DIR/theirs.so is refused: it belongs to user 65533, neither to you nor "
                              "to root",
                   .planted = {library("theirs.so", kAsMade, Owner::Stranger)}},
        LoaderCase{.name = "BuiltInModuleInAFolderOthersMayChangeIsRefused",
                   .builtIn = builtIns,
                   .expected = "system/libsmartp11.so",
                   .refusal = "PKCS#11 module $DIR/programs/Personal/lib/libpersonal.so is refused: its folder "
                              "$DIR/programs/Personal/lib is refused: every user may change it (mode 0777)",
                   .planted = {existing("programs/Personal/lib", 0777)}},
        // Behind a link, the folder the module really is in counts too.
        LoaderCase{.name = "ModuleLinkedIntoAFolderOthersMayChangeIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/link.so\n",
                   .builtIn = builtIns,
                   .expected = nullptr,
                   .refusal = "PKCS#11 module $DIR/link.so is refused: its folder $DIR/shared is refused: every user "
                              "may change it (mode 0777)",
                   .planted = {library("shared/good.so"), existing("shared", 0777),
                               linked("link.so", "$DIR/shared/good.so")}},
        LoaderCase{.name = "LinkedModuleInTrustedFoldersLoads",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/link.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .planted = {linked("link.so", "$DIR/good.so")}}),
    [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// The module is checked from the root down and loaded through the descriptor checked: a link
// turned elsewhere between check and load, or a folder of someone else's on the way, cannot
// bring in another file. "$DIR" stands for the test directory.
INSTANTIATE_TEST_SUITE_P(
    DescriptorChecks, LoaderChoice,
    ::testing::Values(
        LoaderCase{.name = "LinkTurnedAsTheModuleIsOpenedLoadsTheFileChecked",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/link.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .planted = {linked("link.so", "good.so")},
                   .flip = true},
        // The folder named is a link of someone else's folder to a trusted one: they may turn it.
        LoaderCase{.name = "LinkInAFolderOfAnotherUserIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/theirs/lib/good.so\n",
                   .builtIn = builtIns,
                   .expected = nullptr,
                   .refusal = "PKCS#11 module $DIR/theirs/lib/good.so is refused: its folder $DIR/theirs is refused: "
                              "it belongs to user 65533, neither to you nor to root",
                   .planted = {library("real/good.so"), linked("theirs/lib", "$DIR/real", Owner::Stranger),
                               existing("theirs", kAsMade, Owner::Stranger)}},
        LoaderCase{.name = "FolderOfAnotherUserHigherUpIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/theirs/sub/good.so\n",
                   .builtIn = builtIns,
                   .expected = nullptr,
                   .refusal = "PKCS#11 module $DIR/theirs/sub/good.so is refused: its folder $DIR/theirs is refused: "
                              "it belongs to user 65533, neither to you nor to root",
                   .planted = {library("theirs/sub/good.so"), existing("theirs", kAsMade, Owner::Stranger)}},
        // A sticky folder everyone may write (/tmp): nobody else may rename or remove what is the
        // user's in it, so the user's entry is passed, and someone else's is not.
        LoaderCase{.name = "UsersModuleInAStickyFolderLoads",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/sticky/good.so\n",
                   .builtIn = builtIns,
                   .expected = "sticky/good.so",
                   .planted = {library("sticky/good.so"), existing("sticky", 01777)}},
        LoaderCase{.name = "ModuleOfAnotherUserInAStickyFolderIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/sticky/theirs.so\n",
                   .builtIn = builtIns,
                   .expected = nullptr,
                   .refusal = "PKCS#11 module $DIR/sticky/theirs.so is refused: its folder $DIR/sticky is refused: "
                              "every user may change it (mode 1777)",
                   .planted = {library("sticky/theirs.so", kAsMade, Owner::Stranger), existing("sticky", 01777)}}),
    [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// The forwarders before C_Initialize and on a module without PKCS#11 functions
// (kestrova_not_p11, which ./libp11.ini names): what each call answers, and whether a module is
// loaded and the library initialised after it.
TEST(Forwarders, AnswerWithoutAModuleAndWithoutItsFunctions)
{
    const struct {
        const char* name;
        QStringList calls;
        std::vector<std::string> answers;
    } cases[] = {
        {"only listing calls load before C_Initialize",
         {"C_CloseSession", "C_GetSlotList"},
         {"C_CloseSession CKR_GENERAL_ERROR loaded=0 initialised=0",
          "C_GetSlotList CKR_FUNCTION_NOT_SUPPORTED loaded=1 initialised=0"}},
        {"a module without PKCS#11 functions answers not supported",
         {"C_Initialize", "C_GetInfo", "C_GetFunctionList", "C_Finalize"},
         {"C_Initialize CKR_FUNCTION_NOT_SUPPORTED loaded=1 initialised=0",
          "C_GetInfo CKR_FUNCTION_NOT_SUPPORTED loaded=1 initialised=0",
          "C_GetFunctionList CKR_FUNCTION_NOT_SUPPORTED loaded=1 initialised=0",
          "C_Finalize CKR_FUNCTION_NOT_SUPPORTED loaded=1 initialised=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        writeFile(dir.path() / "libp11.ini", std::string("[SmartCardDynLoad]\nLibrary1=") + KESTROVA_NOT_P11 + "\n");
        const ProbeRun probe = runProbe(dir.path(), c.calls);
        ASSERT_TRUE(probe.run.succeeded()) << probe.run.report();
        EXPECT_EQ(probe.all("call"), c.answers);
    }
}

// A module file the process holds already under its path (as another module's dependency, say)
// is found again under the loader's descriptor name, which the dynamic loader then keeps for
// it: that name must never come to stand for the next file the loader loads.
TEST(LoaderDescriptors, ADescriptorsNameNeverLeadsToAnotherModule)
{
    testutil::TempDir dir;
    for (const char* name : {"first.so", "second.so"})
        fs::copy_file(KESTROVA_MARKER_P11, dir.path() / name);
    const std::string first = (dir.path() / "first.so").string(), second = (dir.path() / "second.so").string();
    writeFile(dir.path() / "libp11.ini", "[SmartCardDynLoad]\nLibrary1=" + first + "\n");
    writeFile(dir.path() / "next.ini", "[SmartCardDynLoad]\nLibrary1=" + second + "\n");
    // The first C_Initialize loads the first, whatever the scripted module answers; the second
    // forgets it and loads the file the list names now.
    const ProbeRun probe = runProbe(dir.path(), {QString::fromStdString("dlopen=" + first), "C_Initialize", "state",
                                                 "rename=next.ini:libp11.ini", "C_Initialize", "state", "C_Finalize"});
    ASSERT_TRUE(probe.run.succeeded()) << probe.run.report();
    ASSERT_EQ(probe.first("dlopen"), first + " 1") << probe.run.out;
    EXPECT_EQ(probe.all("module"), (std::vector<std::string>{first, second})) << probe.run.out;
    // Each module leaves a mark as it is mapped: the first once, as the probe takes it.
    EXPECT_EQ(testutil::readFile(dir.path() / "ran"), "ran\nran\n")
        << "the second module's code never ran: another was taken for it";
}

// The library is started again every second while a card is awaited: a search that goes as
// the one before is traced once, one that goes otherwise is traced again.
TEST(Forwarders, ASearchThatGoesAsBeforeIsNotTracedAgain)
{
    testutil::TempDir dir;
    writeFile(dir.path() / "libp11.ini", "[SmartCardDynLoad]\nLibrary1=" + dir.str() + "/open.so\nLibrary2=" + dir.str()
                                             + "/good.so\n");
    copyLibrary(dir.path() / "good.so");
    copyLibrary(dir.path() / "open.so");
    fs::create_directory(dir.path() / "log");
    const std::string open = (dir.path() / "open.so").string();
    const QString refused = QString::fromStdString("mode=0666:" + open);
    const QStringList start{"C_Finalize", "C_Initialize"};
    QStringList steps{refused};
    steps << start << start << QString::fromStdString("mode=0644:" + open);
    steps << start; // open.so loads: another search
    steps << refused << start << start;
    const ProbeRun probe = runProbe(dir.path(), steps);
    ASSERT_TRUE(probe.run.succeeded()) << probe.run.report();
    const std::vector<std::string> trace = testutil::traceMessages(testutil::readFile(dir.path() / "log/trace.log"));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "PKCS#11 module " + open + " is refused: every user may change it (mode 0666)"),
              2);
}

// Every candidate a search tried, where it was named and what came of it, with p11-kit's
// registrations last: in SearchAttempts the user's own only (see writeP11KitRegistry), in
// RegistrySearchAttempts the registries the case writes into the user's folder and into a system
// and a package folder of the test's. "$DIR" stands for the test directory, "$P11" for p11-kit's
// module folder, "$CARD" for a virtual card's module.
struct AttemptsCase {
    const char* name;
    const char* ini = nullptr; // contents of ./libp11.ini; null: none
    fs::perms iniMode = fs::perms(0644);
    std::vector<std::string> builtIn = {};
    std::vector<std::pair<std::string, std::string>> registered = {}; // the user's ".module" files
    std::vector<ModuleAttempt> expected = {};
    bool loads = true; // false: the search ends with the fatal report
    bool card = false; // a virtual card
    const char* userConfig = nullptr;   // the user's pkcs11.conf; null: none
    const char* systemConfig = nullptr; // the system's pkcs11.conf; null: none
    std::vector<std::pair<std::string, std::string>> system = {};  // the administrator's ".module" files
    std::vector<std::pair<std::string, std::string>> package = {}; // the packages' ".module" files
    std::string moduleDir = "$P11"; // where a module not named by an absolute path is
    bool searchAsRoot = false; // the search runs as root, not as the user whose registrations these are
    bool ran = false;          // mark.so, a module that leaves a mark when its code runs, is loaded
    std::vector<Planted> planted = {};
};

using ModuleFiles = std::vector<std::pair<std::string, std::string>>;

class SearchAttempts : public ::testing::TestWithParam<AttemptsCase> {
protected:
    std::string expand(const std::string& text) const
    {
        return replaceAll(replaceAll(replaceAll(text, "$DIR", dir.str()), "$P11", KESTROVA_P11_MODULE_PATH), "$CARD",
                          card ? card->module() : "");
    }
    ModuleFiles expand(const ModuleFiles& files) const
    {
        ModuleFiles expanded;
        for (const auto& [name, text] : files)
            expanded.emplace_back(name, expand(text));
        return expanded;
    }
    virtual void writeRegistrations(const AttemptsCase& c)
    {
        testutil::writeP11KitRegistry(dir.path() / "config", expand(c.registered));
    }
    void recordsEveryCandidateInOrder();

    testutil::TempDir dir;
    std::optional<testutil::PrivateCard> card;
};

class RegistrySearchAttempts : public SearchAttempts {
protected:
    void writeRegistrations(const AttemptsCase& c) override
    {
        const auto own = [](const char* config) {
            return testutil::P11KitRegistry{.config = config ? std::optional<std::string>(config) : std::nullopt,
                                            .trustModule = false};
        };
        testutil::writeP11KitRegistry(dir.path() / "config", expand(c.registered), own(c.userConfig));
        testutil::writeP11KitRegistry(dir.path() / "etc", expand(c.system), own(c.systemConfig));
        testutil::writeP11KitRegistry(dir.path() / "share", expand(c.package), own(nullptr));
    }
};

void SearchAttempts::recordsEveryCandidateInOrder()
{
    const AttemptsCase& c = GetParam();
    if ((c.searchAsRoot || givesAway(c.planted)) && geteuid() != 0)
        GTEST_SKIP() << "running as root, or giving a file to someone else, needs root";
    copyLibrary(dir.path() / "good.so");
    copyLibrary(dir.path() / "system/libsmartp11.so");
    copyLibrary(dir.path() / "open.so");
    // p11-kit lists only what it can load as a PKCS#11 module.
    for (const char* card : {"card.so", "card2.so", "card3.so", "open-card.so", "lib/card.so"}) {
        fs::create_directories((dir.path() / card).parent_path());
        fs::copy_file(KESTROVA_SCRIPTED_P11, dir.path() / card);
    }
    fs::copy_file(KESTROVA_MARKER_P11, dir.path() / "mark.so");
    for (const char* open : {"open.so", "open-card.so"})
        fs::permissions(dir.path() / open, fs::perms(0666));
    if (c.ini)
        writeFile(dir.path() / "libp11.ini", expand(c.ini), c.iniMode);
    if (c.card) {
        card.emplace();
        ASSERT_TRUE(card->ready()) << card->error();
        if (!c.searchAsRoot)
            testutil::giveToRegistryUser(card->dir());
    }
    writeRegistrations(c);
    fs::create_directory(dir.path() / "log");
    if (!c.searchAsRoot)
        testutil::giveToRegistryUser(dir.path());
    ASSERT_NO_FATAL_FAILURE(plant(dir.path(), c.planted));
    const QStringList arguments = searchArguments(dir.path(), c.builtIn, "")
        << "--p11-kit" << QString::fromStdString((dir.path() / "etc/pkcs11/pkcs11.conf").string())
        << QString::fromStdString((dir.path() / "etc/pkcs11/modules").string())
        << QString::fromStdString((dir.path() / "share/pkcs11/modules").string())
        << QString::fromStdString(expand(c.moduleDir)) << "search";
    const ProbeRun probe = runProbe(dir.path(), arguments, {{"XDG_CONFIG_HOME", QString::fromStdString((dir.path() / "config").string())}},
                                    c.searchAsRoot ? std::function<void()>() : testutil::becomeRegistryUser);
    ASSERT_TRUE(probe.run.succeeded()) << probe.run.report();
    EXPECT_EQ(probe.first("search"), c.loads ? "1" : "0") << probe.run.out;
    if (!c.loads) { // the report as the program ends with it, refusals and all
        EXPECT_TRUE(probe.text("report").starts_with(notFoundText)) << probe.run.out;
    }
    std::vector<std::string> expected;
    for (const ModuleAttempt& a : c.expected)
        expected.push_back(expand(a.source + "|" + a.path + "|" + a.result));
    EXPECT_EQ(probe.all("attempt"), expected) << probe.run.out;
    EXPECT_EQ(fs::exists(dir.path() / "ran"), c.ran);
}

TEST_P(SearchAttempts, RecordsEveryCandidateInOrder)
{
    recordsEveryCandidateInOrder();
}

TEST_P(RegistrySearchAttempts, RecordsEveryCandidateInOrder)
{
    recordsEveryCandidateInOrder();
}

void PrintTo(const AttemptsCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::string trustModule = "$P11/p11-kit-trust.so";
const std::string missing = "$DIR/programs/Missing/libpersonal.so";
const std::string missingError =
    "not loaded: " + missing + ": cannot open shared object file: No such file or directory";
const std::string userModules = "$DIR/config/pkcs11/modules/";
const std::string noCard = "loaded, but it shows no card";

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchAttempts,
    ::testing::Values(
        AttemptsCase{.name = "ListRefused",
                     .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                     .iniMode = fs::perms(0666),
                     .builtIn = {"%SYSTEM%/libsmartp11.so"},
                     .expected = {{"./libp11.ini", "", "refused: ./libp11.ini is ignored: every user may change it (mode 0666)"},
                                  {"built-in", "$DIR/system/libsmartp11.so", "loaded"}}},
        AttemptsCase{.name = "CandidateRefused",
                     .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/open.so\nLibrary2=$DIR/good.so\n",
                     .expected = {{"./libp11.ini", "$DIR/open.so", "refused: every user may change it (mode 0666)"},
                                  {"./libp11.ini", "$DIR/good.so", "loaded"}}},
        AttemptsCase{.name = "CandidateMissing",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so", "%SYSTEM%/libsmartp11.so"},
                     .expected = {{"built-in", missing, missingError},
                                  {"built-in", "$DIR/system/libsmartp11.so", "loaded"}}},
        // The registry comes last; p11-kit's trust module, first by its priority, is passed by.
        AttemptsCase{.name = "RegisteredModuleLoaded",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\n"}},
                     .expected = {{"built-in", missing, missingError},
                                  {"p11-kit registry", trustModule, "skipped: trust-anchor module"},
                                  {"p11-kit registry", "$DIR/card.so", "loaded, but it shows no card"},
                                  {"p11-kit registry", "$DIR/card.so", "loaded"}}},
        // A module that sees the card is taken before one that sees none, which p11-kit lists
        // first (higher priority; the trust module, priority 1, is not reached).
        AttemptsCase{.name = "TheModuleThatSeesTheCardIsTaken",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so"},
                     .registered = {{"a-reader.module", "module: $DIR/card.so\npriority: 50\n"},
                                    {"card.module", "module: $CARD\npriority: 10\n"}},
                     .expected = {{"built-in", missing, missingError},
                                  {"p11-kit registry", "$DIR/card.so", "loaded, but it shows no card"},
                                  {"p11-kit registry", "$CARD", "loaded"}},
                     .card = true},
        AttemptsCase{.name = "RegisteredModuleRefused",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so"},
                     .registered = {{"card.module", "module: $DIR/open-card.so\n"}},
                     .expected = {{"built-in", missing, missingError},
                                  {"p11-kit registry", trustModule, "skipped: trust-anchor module"},
                                  {"p11-kit registry", "$DIR/open-card.so", "refused: every user may change it (mode 0666)"}},
                     .loads = false},
        // A module p11-kit keeps from other programs is passed by.
        AttemptsCase{.name = "ModuleForOtherProgramsOnly",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\nenable-in: firefox\n"}},
                     .expected = {{"built-in", missing, missingError},
                                  {"p11-kit registry", userModules + "card.module",
                                   "skipped: it is for other programs (enable-in: firefox)"},
                                  {"p11-kit registry", trustModule, "skipped: trust-anchor module"}},
                     .loads = false},
        // Where ./libp11.ini exists, it alone names the candidates: neither the built-in ones nor
        // a registered module that would load (taken without the file: RegisteredModuleLoaded)
        // are taken when it names none that loads.
        AttemptsCase{.name = "EmptyListTakesNoRegisteredModule",
                     .ini = "",
                     .builtIn = {"%SYSTEM%/libsmartp11.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\n"}},
                     .loads = false},
        AttemptsCase{.name = "ListWithAnEmptyLibrary1TakesNoRegisteredModule",
                     .ini = "[SmartCardDynLoad]\nLibrary1=\nLibrary2=$DIR/good.so\n",
                     .builtIn = {"%SYSTEM%/libsmartp11.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\n"}},
                     .loads = false},
        AttemptsCase{.name = "ListWithoutLibrary1TakesNoRegisteredModule",
                     .ini = "[SmartCardDynLoad]\nLibrary2=$DIR/good.so\n",
                     .builtIn = {"%SYSTEM%/libsmartp11.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\n"}},
                     .loads = false},
        AttemptsCase{.name = "ListOfModulesThatDoNotLoadTakesNoRegisteredModule",
                     .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/programs/Missing/libpersonal.so\nLibrary2=$DIR/open.so\n",
                     .builtIn = {"%SYSTEM%/libsmartp11.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\n"}},
                     .expected = {{"./libp11.ini", missing, missingError},
                                  {"./libp11.ini", "$DIR/open.so", "refused: every user may change it (mode 0666)"}},
                     .loads = false},
        // Only the trust module registered: it is never taken for the card.
        AttemptsCase{.name = "OnlyTheTrustModuleRegistered",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so"},
                     .expected = {{"built-in", missing, missingError},
                                  {"p11-kit registry", trustModule, "skipped: trust-anchor module"}},
                     .loads = false}),
    [](const ::testing::TestParamInfo<AttemptsCase>& info) { return std::string(info.param.name); });

// p11-kit's registrations, read by the loader as p11-kit reads them, only the module chosen ever
// loaded, and that one checked as a ./libp11.ini entry is. The system's and the packages'
// folders are the test's own ("$DIR/etc/pkcs11", "$DIR/share/pkcs11"), as is the user's
// ("$DIR/config/pkcs11", through XDG_CONFIG_HOME). Everything runs as the user whose
// registrations these are ("nobody" when the test runs as root) unless `searchAsRoot`.
INSTANTIATE_TEST_SUITE_P(
    Registrations, RegistrySearchAttempts,
    ::testing::Values(
        // The old way let p11-kit map every registered module to name it: the stranger's ran.
        AttemptsCase{.name = "UsersRegistrationOfAStrangersModuleNeverRuns",
                     .registered = {{"theirs.module", "module: $DIR/theirs.so\n"}},
                     .expected = {{"p11-kit registry", "$DIR/theirs.so",
                                   "refused: it belongs to user 65533, neither to you nor to root"}},
                     .loads = false,
                     .planted = {marker("theirs.so", kAsMade, Owner::Stranger)}},
        AttemptsCase{.name = "ModuleEnabledInThisProgramIsTaken",
                     .expected = {{"p11-kit registry", "$DIR/mark.so", noCard}, {"p11-kit registry", "$DIR/mark.so", "loaded"}},
                     .system = {{"mark.module", "module: $DIR/mark.so\nenable-in: firefox, loaderprobe\n"}},
                     .ran = true},
        AttemptsCase{.name = "ModuleDisabledInThisProgramIsPassedBy",
                     .expected = {{"p11-kit registry", "$DIR/etc/pkcs11/modules/a.module",
                                   "skipped: it is for other programs (disable-in: loaderprobe)"},
                                  {"p11-kit registry", "$DIR/card2.so", noCard},
                                  {"p11-kit registry", "$DIR/card2.so", "loaded"}},
                     .system = {{"a.module", "module: $DIR/card.so\ndisable-in: loaderprobe\n"}},
                     .package = {{"b.module", "module: $DIR/card2.so\n"}}},
        // Higher priority first, then by name; none sees a card, so the first is taken.
        AttemptsCase{.name = "PriorityThenName",
                     .expected = {{"p11-kit registry", "$DIR/card3.so", noCard},
                                  {"p11-kit registry", "$DIR/card2.so", noCard},
                                  {"p11-kit registry", "$DIR/card.so", noCard},
                                  {"p11-kit registry", "$DIR/card3.so", "loaded"}},
                     .system = {{"b.module", "module: $DIR/card.so\npriority: 5\n"},
                                {"a.module", "module: $DIR/card2.so\npriority: 5\n"}},
                     .package = {{"c.module", "module: $DIR/card3.so\npriority: 9\n"}}},
        AttemptsCase{.name = "TrustPolicyModuleIsNeverTaken",
                     .expected = {{"p11-kit registry", "$DIR/card.so", "skipped: trust-anchor module"},
                                  {"p11-kit registry", "$DIR/card2.so", noCard},
                                  {"p11-kit registry", "$DIR/card2.so", "loaded"}},
                     .system = {{"anchors.module", "module: $DIR/card.so\ntrust-policy: yes\npriority: 1\n"}},
                     .package = {{"card.module", "module: $DIR/card2.so\n"}}},
        AttemptsCase{.name = "RemoteModuleIsPassedBy",
                     .expected = {{"p11-kit registry", "$DIR/etc/pkcs11/modules/far.module",
                                   "skipped: it is reached through a remote command, which this program does not run"}},
                     .loads = false,
                     .system = {{"far.module", "remote: |ssh elsewhere p11-kit remote module.so\n"}}},
        // user-config: none in the system's pkcs11.conf: the user's registrations are not read.
        AttemptsCase{.name = "SystemUserConfigNoneReadsNoUserRegistration",
                     .registered = {{"mine.module", "module: $DIR/mark.so\npriority: 9\n"}},
                     .expected = {{"p11-kit registry", "$DIR/card2.so", noCard}, {"p11-kit registry", "$DIR/card2.so", "loaded"}},
                     .systemConfig = "user-config: none\n",
                     .system = {{"card.module", "module: $DIR/card2.so\n"}}},
        // user-config: only (or override) in the user's: the system's registrations are not read.
        // A module not named by an absolute path is in p11-kit's module folder.
        AttemptsCase{.name = "UserConfigOnlyReadsNoSystemRegistration",
                     .registered = {{"mine.module", "module: card.so\n"}},
                     .expected = {{"p11-kit registry", "$DIR/lib/card.so", noCard},
                                  {"p11-kit registry", "$DIR/lib/card.so", "loaded"}},
                     .userConfig = "user-config: override\n",
                     .system = {{"card.module", "module: $DIR/mark.so\npriority: 9\n"}},
                     .moduleDir = "$DIR/lib"},
        // merge (the default): the user's registration of a name comes first and the system's of
        // the same name fills in only what it leaves unset (here the priority).
        AttemptsCase{.name = "UsersRegistrationOverridesTheSystemsOfTheSameName",
                     .registered = {{"card.module", "module: $DIR/card.so\n"}},
                     .expected = {{"p11-kit registry", "$DIR/card.so", noCard},
                                  {"p11-kit registry", "$DIR/card3.so", noCard},
                                  {"p11-kit registry", "$DIR/card.so", "loaded"}},
                     .system = {{"card.module", "module: $DIR/mark.so\npriority: 3\n"},
                                {"other.module", "module: $DIR/card3.so\npriority: 2\n"}}},
        // An empty "module:" in the user's registration keeps the system's of that name out.
        AttemptsCase{.name = "UsersEmptyModuleHidesTheSystems",
                     .registered = {{"card.module", "module:\n"}},
                     .expected = {{"p11-kit registry", userModules + "card.module", "skipped: it names no module"}},
                     .loads = false,
                     .package = {{"card.module", "module: $DIR/mark.so\n"}}},
        AttemptsCase{.name = "RegistrationOthersMayChangeIsIgnored",
                     .registered = {{"open.module", "module: $DIR/mark.so\n"}},
                     .expected = {{"p11-kit registry", userModules + "open.module",
                                   "refused: every user may change it (mode 0666)"},
                                  {"p11-kit registry", "$DIR/card2.so", noCard},
                                  {"p11-kit registry", "$DIR/card2.so", "loaded"}},
                     .package = {{"card.module", "module: $DIR/card2.so\n"}},
                     .planted = {existing("config/pkcs11/modules/open.module", 0666)}},
        // As root, as p11-kit does, no user's registrations are read.
        AttemptsCase{.name = "RootReadsNoUserRegistration",
                     .registered = {{"mine.module", "module: $DIR/mark.so\npriority: 9\n"}},
                     .expected = {{"p11-kit registry", "$DIR/card2.so", noCard}, {"p11-kit registry", "$DIR/card2.so", "loaded"}},
                     .system = {{"card.module", "module: $DIR/card2.so\n"}},
                     .searchAsRoot = true}),
    [](const ::testing::TestParamInfo<AttemptsCase>& info) { return std::string(info.param.name); });
