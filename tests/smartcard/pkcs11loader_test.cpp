#include "smartcard/pkcs11loader.h"
#include "smartcard/profilestring.h"
#include "support/messageboxecho.h"
#include "support/test_util.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const notFoundText =
    "Error: PKCS#11 dynamic link library not found!\n\n\nApplication will be closed!";

std::string replaceAll(std::string text, const std::string& token, const std::string& value)
{
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

void copyLibrary(const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(KESTROVA_NOT_P11, to);
}

// True when the loaded module is the file at `path`.
bool loadedFrom(const fs::path& path)
{
    link_map* map = nullptr;
    if (!loadedPkcs11Module() || dlinfo(loadedPkcs11Module(), RTLD_DI_LINKMAP, &map) != 0)
        return false;
    std::error_code ec;
    const bool same = fs::equivalent(map->l_name, path, ec);
    if (!same)
        std::fprintf(stderr, "loaded %s, expected %s\n", map->l_name, path.c_str());
    return same;
}

} // namespace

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

TEST(PrivateProfileString, ReadsAsTheProfileServiceDoes)
{
    testutil::TempDir dir;
    const fs::path ini = dir.path() / "libp11.ini";
    writeFile(ini, "; comment\n[Other]\nLibrary1=wrong\n[ smartcarddynload ]\n"
                   "  library1 = /a/b.so  \nLibrary2=\"/quoted path.so\"\nLibrary2=second\nLong=" +
                       std::string(300, 'x') + "\n");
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
    std::function<void(const fs::path& dir)> prepare = nullptr; // more to set up in the test directory
    bool asRoot = false; // prepare gives a file away, which needs root
};

class LoaderChoice : public ::testing::TestWithParam<LoaderCase> {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        copyLibrary(dir.path() / "programs/Personal/lib/libpersonal.so");
        copyLibrary(dir.path() / "system/libsmartp11.so");
        copyLibrary(dir.path() / "%system%/libsmartp11.so");
        copyLibrary(dir.path() / "programs/x%APPDIR%.so");
        copyLibrary(dir.path() / "good.so");
        writeFile(dir.path() / "notalib.so", "not a library\n");
    }

    testutil::TempDir dir;
};

TEST_P(LoaderChoice, LoadsTheRightCandidate)
{
    const LoaderCase& c = GetParam();
    if ((c.group != IniGroup::AsCreated || c.asRoot) && geteuid() != 0)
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
    if (c.prepare)
        c.prepare(dir.path());
    fs::create_directory(dir.path() / "log");
    // Without what the machine registers with p11-kit, which these cases do not control.
    const Pkcs11ModuleSearch search{(dir.path() / "system").string(), (dir.path() / "programs").string(),
                                    c.builtIn, c.ownPath, false};
    testutil::ScopedCwd cwd(dir.path());
    // The child's test directory, and its trace on its way out: the child makes a test
    // directory of its own.
    std::string stderrText;
    const auto keep = ::testing::Truly([&](const std::string& text) {
        stderrText = text;
        return true;
    });
    const auto showTraceAtExit = [&] {
        std::fprintf(stderr, "<dir>%s</dir>\n", dir.str().c_str());
        std::atexit([] { std::fprintf(stderr, "<trace>%s</trace>\n", testutil::readFile("log/trace.log").c_str()); });
    };
    const auto childRefusal = [&] {
        const passwd* nobody = getpwnam("nobody");
        const auto begin = stderrText.find("<dir>"), end = stderrText.find("</dir>");
        const std::string childDir =
            begin < end && end != std::string::npos ? stderrText.substr(begin + 5, end - begin - 5) : "";
        return c.refusal ? replaceAll(replaceAll(c.refusal, "$SHARED", std::to_string(nobody ? nobody->pw_gid : 0)),
                                      "$DIR", childDir)
                         : "";
    };
    if (c.expected) {
        const fs::path expected = dir.path() / c.expected;
        const auto load = [&] {
            showTraceAtExit();
            loadPkcs11Module(search);
            std::exit(loadedFrom(expected) ? 0 : 3);
        };
        EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), keep);
    } else {
        const auto load = [&] {
            showTraceAtExit();
            echoAndAnswerNextMessageBox();
            loadPkcs11Module(search);
            std::exit(0);
        };
        EXPECT_EXIT(load(), ::testing::ExitedWithCode(254), keep);
        const std::string box = std::string(notFoundText) + (c.refusal ? "\n\n" + childRefusal() + "." : "");
        EXPECT_NE(stderrText.find("] " + box + "\nbox critical="), std::string::npos) << stderrText;
    }
    // The refusal is traced; a list that is followed leaves no line.
    const auto begin = stderrText.find("<trace>"), end = stderrText.rfind("</trace>");
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << stderrText;
    const std::vector<std::string> trace = testutil::traceMessages(stderrText.substr(begin + 7, end - begin - 7));
    EXPECT_EQ(trace, c.refusal ? std::vector<std::string>{childRefusal()} : std::vector<std::string>{});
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
                   .prepare = [](const fs::path& dir) {
                       writeFile(dir / "list.ini", "[SmartCardDynLoad]\nLibrary1=" + (dir / "good.so").string() + "\n");
                       fs::create_symlink(dir / "list.ini", dir / "libp11.ini");
                   }},
        LoaderCase{.name = "ListInAFolderOthersMayChangeIsIgnored",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/good.so\n",
                   .builtIn = {"%SYSTEM%/libsmartp11.so"},
                   .expected = "system/libsmartp11.so",
                   .refusal =
                       "./libp11.ini is ignored: its folder $DIR is refused: every user may change it (mode 0777)",
                   .prepare = [](const fs::path& dir) { fs::permissions(dir, fs::perms(0777)); }},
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
                   .prepare = [](const fs::path& dir) {
                       copyLibrary(dir / "open.so");
                       fs::permissions(dir / "open.so", fs::perms(0666));
                   }},
        LoaderCase{.name = "ModuleOfAnotherUserIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/theirs.so\nLibrary2=$DIR/good.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .refusal = "PKCS#11 module $DIR/theirs.so is refused: it belongs to user 65534, neither to you nor "
                              "to root",
                   .prepare = [](const fs::path& dir) {
                       copyLibrary(dir / "theirs.so");
                       ASSERT_EQ(chown((dir / "theirs.so").c_str(), 65534, 65534), 0);
                   },
                   .asRoot = true},
        LoaderCase{.name = "BuiltInModuleInAFolderOthersMayChangeIsRefused",
                   .builtIn = builtIns,
                   .expected = "system/libsmartp11.so",
                   .refusal = "PKCS#11 module $DIR/programs/Personal/lib/libpersonal.so is refused: its folder "
                              "$DIR/programs/Personal/lib is refused: every user may change it (mode 0777)",
                   .prepare = [](const fs::path& dir) {
                       fs::permissions(dir / "programs/Personal/lib", fs::perms(0777));
                   }},
        // Behind a link, the folder the module really is in counts too.
        LoaderCase{.name = "ModuleLinkedIntoAFolderOthersMayChangeIsRefused",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/link.so\n",
                   .builtIn = builtIns,
                   .expected = nullptr,
                   .refusal = "PKCS#11 module $DIR/link.so is refused: its folder $DIR/shared is refused: every user "
                              "may change it (mode 0777)",
                   .prepare = [](const fs::path& dir) {
                       copyLibrary(dir / "shared/good.so");
                       fs::permissions(dir / "shared", fs::perms(0777));
                       fs::create_symlink(dir / "shared/good.so", dir / "link.so");
                   }},
        LoaderCase{.name = "LinkedModuleInTrustedFoldersLoads",
                   .ini = "[SmartCardDynLoad]\nLibrary1=$DIR/link.so\n",
                   .builtIn = builtIns,
                   .expected = "good.so",
                   .prepare = [](const fs::path& dir) { fs::create_symlink(dir / "good.so", dir / "link.so"); }}),
    [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

class Forwarders : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        writeFile(dir.path() / "libp11.ini", std::string("[SmartCardDynLoad]\nLibrary1=") + KESTROVA_NOT_P11 + "\n");
    }

    testutil::TempDir dir;
};

TEST_F(Forwarders, OnlyListingCallsLoadBeforeInitialize)
{
    testutil::ScopedCwd cwd(dir.path());
    const auto calls = [] {
        const bool closeRefused = C_CloseSession(1) == CKR_GENERAL_ERROR && !loadedPkcs11Module();
        CK_ULONG slotCount = 0;
        const bool listLoaded = C_GetSlotList(CK_TRUE, nullptr, &slotCount) == CKR_FUNCTION_NOT_SUPPORTED
            && loadedPkcs11Module();
        std::exit(closeRefused && listLoaded ? 0 : 3);
    };
    EXPECT_EXIT(calls(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Forwarders, ModuleWithoutPkcs11FunctionsAnswersNotSupported)
{
    testutil::ScopedCwd cwd(dir.path());
    const auto calls = [] {
        CK_INFO info{};
        CK_FUNCTION_LIST_PTR list = nullptr;
        const bool ok = C_Initialize(nullptr) == CKR_FUNCTION_NOT_SUPPORTED && loadedPkcs11Module()
            && !isPKCS11Initialized() && C_GetInfo(&info) == CKR_FUNCTION_NOT_SUPPORTED
            && C_GetFunctionList(&list) == CKR_FUNCTION_NOT_SUPPORTED
            && C_Finalize(nullptr) == CKR_FUNCTION_NOT_SUPPORTED && loadedPkcs11Module();
        std::exit(ok ? 0 : 3);
    };
    EXPECT_EXIT(calls(), ::testing::ExitedWithCode(0), "");
}

// The library is started again every second while a card is awaited: a search that goes as
// the one before is traced once, one that goes otherwise is traced again.
TEST_F(Forwarders, ASearchThatGoesAsBeforeIsNotTracedAgain)
{
    writeFile(dir.path() / "libp11.ini", "[SmartCardDynLoad]\nLibrary1=" + dir.str() + "/open.so\nLibrary2=" + dir.str()
                                             + "/good.so\n");
    copyLibrary(dir.path() / "good.so");
    copyLibrary(dir.path() / "open.so");
    fs::create_directory(dir.path() / "log");
    testutil::ScopedCwd cwd(dir.path());
    const std::string open = (dir.path() / "open.so").string();
    const auto searches = [&] {
        const auto start = [] {
            C_Finalize(nullptr);
            C_Initialize(nullptr);
        };
        fs::permissions(open, fs::perms(0666));
        start();
        start();
        fs::permissions(open, fs::perms(0644));
        start(); // open.so loads: another search
        fs::permissions(open, fs::perms(0666));
        start();
        start();
        const std::vector<std::string> trace = testutil::traceMessages(testutil::readFile("log/trace.log"));
        std::exit(int(std::count(trace.begin(), trace.end(),
                                 "PKCS#11 module " + open + " is refused: every user may change it (mode 0666)")));
    };
    EXPECT_EXIT(searches(), ::testing::ExitedWithCode(2), "");
}

// Every candidate a search tried, where it was named and what came of it, with p11-kit's
// registry (of the user's own: see writeP11KitRegistry) last. "$DIR" stands for the test
// directory, "$P11" for p11-kit's module folder.
struct AttemptsCase {
    const char* name;
    const char* ini = nullptr; // contents of ./libp11.ini; null: none
    fs::perms iniMode = fs::perms(0644);
    std::vector<std::string> builtIn = {};
    std::vector<std::pair<std::string, std::string>> registered = {}; // besides p11-kit's trust module
    std::vector<ModuleAttempt> expected = {};
    bool loads = true; // false: the search ends with the fatal report
    bool card = false; // a virtual card; "$CARD" stands for its module
};

class SearchAttempts : public ::testing::TestWithParam<AttemptsCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    testutil::TempDir dir;
};

TEST_P(SearchAttempts, RecordsEveryCandidateInOrder)
{
    const AttemptsCase& c = GetParam();
    const auto expandFor = [](const std::string& text, const std::string& testDir) {
        return replaceAll(replaceAll(text, "$DIR", testDir), "$P11", KESTROVA_P11_MODULE_PATH);
    };
    const auto expand = [&](const std::string& text) { return expandFor(text, dir.str()); };
    copyLibrary(dir.path() / "good.so");
    copyLibrary(dir.path() / "system/libsmartp11.so");
    copyLibrary(dir.path() / "open.so");
    // p11-kit lists only what it can load as a PKCS#11 module.
    fs::copy_file(KESTROVA_SCRIPTED_P11, dir.path() / "card.so");
    fs::copy_file(KESTROVA_SCRIPTED_P11, dir.path() / "open-card.so");
    for (const char* open : {"open.so", "open-card.so"})
        fs::permissions(dir.path() / open, fs::perms(0666));
    if (c.ini)
        writeFile(dir.path() / "libp11.ini", expand(c.ini), c.iniMode);
    std::optional<testutil::PrivateCard> card;
    if (c.card) {
        card.emplace();
        ASSERT_TRUE(card->ready()) << card->error();
        testutil::giveToRegistryUser(card->dir());
    }
    std::vector<std::pair<std::string, std::string>> registered;
    for (const auto& [name, text] : c.registered)
        registered.emplace_back(name, replaceAll(expand(text), "$CARD", card ? card->module() : ""));
    testutil::writeP11KitRegistry(dir.path() / "config", registered);
    fs::create_directory(dir.path() / "log");
    testutil::giveToRegistryUser(dir.path());
    const Pkcs11ModuleSearch search{(dir.path() / "system").string(), (dir.path() / "programs").string(), c.builtIn,
                                    ""};
    testutil::ScopedCwd cwd(dir.path());
    const testutil::ScopedEnv configHome("XDG_CONFIG_HOME", (dir.path() / "config").string());
    std::string stderrText;
    const auto keep = ::testing::Truly([&](const std::string& text) {
        stderrText = text;
        return true;
    });
    const auto search_ = [&] {
        testutil::becomeRegistryUser();
        std::fprintf(stderr, "<dir>%s</dir>\n", dir.str().c_str()); // the child's own
        std::atexit([] {
            for (const ModuleAttempt& a : pkcs11ModuleAttempts())
                std::fprintf(stderr, "<a>%s|%s|%s</a>\n", a.source.c_str(), a.path.c_str(), a.result.c_str());
        });
        echoAndAnswerNextMessageBox();
        loadPkcs11Module(search);
        std::exit(0);
    };
    EXPECT_EXIT(search_(), ::testing::ExitedWithCode(c.loads ? 0 : 254), keep);
    if (!c.loads) { // the ending as it was, refusals and all
        EXPECT_NE(stderrText.find("] " + std::string(notFoundText) + "\n"), std::string::npos) << stderrText;
    }
    std::vector<std::string> attempts, expected;
    for (auto at = stderrText.find("<a>"); at != std::string::npos; at = stderrText.find("<a>", at + 3))
        attempts.push_back(stderrText.substr(at + 3, stderrText.find("</a>", at) - at - 3));
    const auto begin = stderrText.find("<dir>"), end = stderrText.find("</dir>");
    ASSERT_TRUE(begin < end && end != std::string::npos) << stderrText;
    for (const ModuleAttempt& a : c.expected)
        expected.push_back(replaceAll(expandFor(a.source + "|" + a.path + "|" + a.result, stderrText.substr(begin + 5, end - begin - 5)),
                                      "$CARD", card ? card->module() : ""));
    EXPECT_EQ(attempts, expected) << stderrText;
}

void PrintTo(const AttemptsCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::string trustModule = "$P11/p11-kit-trust.so";
const std::string missing = "$DIR/programs/Missing/libpersonal.so";
const std::string missingError =
    "not loaded: " + missing + ": cannot open shared object file: No such file or directory";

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
        // A module p11-kit keeps from other programs is not listed.
        AttemptsCase{.name = "ModuleForOtherProgramsOnly",
                     .builtIn = {"%APPDIR%/Missing/libpersonal.so"},
                     .registered = {{"card.module", "module: $DIR/card.so\nenable-in: firefox\n"}},
                     .expected = {{"built-in", missing, missingError},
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
