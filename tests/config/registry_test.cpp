/*
 * Runs RegistryKey and its wrapper CRegistry against JSON hive files in a temporary directory,
 * planting files by hand and reading them back after the calls. The first two parts of a key path
 * pick the file, as Software\Traven\Vovire picks Software/Traven.json, and the rest names an
 * object inside it, with "" for the file's own key. The user hive is filled through create and
 * setValue, while machine hives are planted directly because LocalMachine refuses writes. Most
 * refusals are checked twice: by the status returned and by what is on disk afterwards.
 */
#include "smartcard/registry.h"
#include "platform/registry/registry.h"
#include "hive_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

using RegistryTest = HiveTest;

TEST_F(RegistryTest, WritesTypedValuesIntoTheUserHiveAndReadsThemBackWithoutRegardToCase)
{
    RegistryKey key;
    // create rather than open, since the fresh directory has no hive file yet.
    ASSERT_EQ(key.create(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire"), RegistrySuccess);
    EXPECT_EQ(key.setValue("Name", RegistryValue::fromText("proxy.example")), RegistrySuccess);
    // 4294967295 is 2^32 - 1, the largest number a value may hold; one more makes the whole file
    // invalid, as the corrupt file test shows.
    EXPECT_EQ(key.setValue("Port", RegistryValue::fromNumber(4294967295u)), RegistrySuccess);
    // Differs from "Name" only in case, so it must replace that value and not add a second one.
    EXPECT_EQ(key.setValue("NAME", RegistryValue::fromText("other")), RegistrySuccess);
    ASSERT_TRUE(fs::exists(userFile("Software/Traven.json")));

    RegistryKey again;
    ASSERT_EQ(again.open(RegistryRoot::CurrentUser, "SOFTWARE\\traven\\VOVIRE"), RegistrySuccess);
    RegistryValue value;
    ASSERT_EQ(again.queryValue("name", value), RegistrySuccess);
    EXPECT_EQ(value.type, RegistryValue::Text);
    // A text's data counts its terminating NUL: five letters and the NUL make 6 bytes. The
    // explicit length keeps the NUL in the expected string.
    EXPECT_EQ(value.data(), std::string("other\0", 6));
    ASSERT_EQ(again.queryValue("Port", value), RegistrySuccess);
    EXPECT_EQ(value.type, RegistryValue::Number);
    EXPECT_EQ(value.number, 4294967295u);
    // A number's data is its four bytes; with all of them 0xff the check does not depend on byte
    // order.
    EXPECT_EQ(value.data(), std::string("\xff\xff\xff\xff", 4));

    EXPECT_EQ(again.deleteValue("Name"), RegistrySuccess);
    // A second delete finds nothing, so "Name" and "NAME" were one entry.
    EXPECT_EQ(again.deleteValue("Name"), RegistryNotFound);
    EXPECT_EQ(again.queryValue("Name", value), RegistryNotFound);
    // The hive file exists here; only the key inside it is missing, and open does not create it.
    EXPECT_EQ(again.open(RegistryRoot::CurrentUser, "Software\\Traven\\Other"), RegistryNotFound);
}

TEST_F(RegistryTest, LocalMachineIsSearchedInOrderAndNeverWritten)
{
    // Only the second directory has the file, so the search has to go past the first.
    writeFile(machineFile(2, "SOFTWARE/Personal.json"), R"({"": {"CurrentVersion": "second"}})");
    RegistryKey key;
    ASSERT_EQ(key.open(RegistryRoot::LocalMachine, "SOFTWARE\\Personal"), RegistrySuccess);
    RegistryValue value;
    ASSERT_EQ(key.queryValue("CurrentVersion", value), RegistrySuccess);
    EXPECT_EQ(value.text, "second");

    // The key stays open while a file appears in the directory searched first. The next query must
    // already see it, so values are looked up again and not kept from open. The lower-case file
    // name also has to match "SOFTWARE\Personal".
    writeFile(machineFile(1, "software/personal.json"), R"({"": {"CurrentVersion": "first"}})");
    ASSERT_EQ(key.queryValue("CurrentVersion", value), RegistrySuccess);
    EXPECT_EQ(value.text, "first");

    EXPECT_EQ(key.setValue("CurrentVersion", RegistryValue::fromText("x")), RegistryAccessDenied);
    EXPECT_EQ(RegistryKey().create(RegistryRoot::LocalMachine, "SOFTWARE\\New\\Key"), RegistryAccessDenied);
    EXPECT_EQ(testutil::readFile(machineFile(1, "software/personal.json")), R"({"": {"CurrentVersion": "first"}})");
    // A refused machine write must not land in the user hive instead.
    EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

TEST_F(RegistryTest, SubKeysAreListedOnceInAlphabeticalOrderIncludingImpliedOnes)
{
    // Neither "SmartTrust Personal" nor its subkey "A" has an entry of its own; both exist only as
    // the front part of longer names. "b" and "B" under differently written parents are the same
    // key.
    writeFile(machineFile(1, "SOFTWARE/SmartTrust.json"),
              R"({"SmartTrust Personal\\b": {}, "SmartTrust Personal\\A\\deep": {},
                  "SmartTrust Personal\\c": {"v": 1}, "SMARTTRUST PERSONAL\\B": {}, "Other": {}})");
    RegistryKey key;
    // Opening an implied key succeeds just as for a written one.
    ASSERT_EQ(key.open(RegistryRoot::LocalMachine, "SOFTWARE\\SmartTrust\\SmartTrust Personal\\A"), RegistrySuccess);
    std::vector<std::string> names;
    ASSERT_EQ(key.subKeyNames(names), RegistrySuccess);
    EXPECT_EQ(names, std::vector<std::string>{"deep"});

    ASSERT_EQ(key.open(RegistryRoot::LocalMachine, "software\\smarttrust\\smarttrust personal"), RegistrySuccess);
    ASSERT_EQ(key.subKeyNames(names), RegistrySuccess);
    // Four entries lie below this key, but the two spellings of "b" count once, leaving A, b and
    // c.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "A");
    // Either spelling of the merged key is accepted; only its place in the order is fixed.
    EXPECT_TRUE(names[1] == "b" || names[1] == "B");
    EXPECT_EQ(names[2], "c");

    // A path of one part names a folder of hive files, so its subkeys come from the file names
    // without ".json".
    ASSERT_EQ(key.open(RegistryRoot::LocalMachine, "SOFTWARE"), RegistrySuccess);
    ASSERT_EQ(key.subKeyNames(names), RegistrySuccess);
    EXPECT_EQ(names, std::vector<std::string>{"SmartTrust"});
}

TEST_F(RegistryTest, NamesThatCannotNameAFileAreRefused)
{
    // ".." would climb out of the registry folder, and "/" inside a part would split it into two
    // folders on disk.
    for (const char* path : {"SOFTWARE\\..\\x", "..\\a", "Software\\a/b\\c"}) {
        EXPECT_EQ(RegistryKey().open(RegistryRoot::CurrentUser, path), RegistryInvalidName) << path;
        EXPECT_EQ(RegistryKey().create(RegistryRoot::CurrentUser, path), RegistryInvalidName) << path;
    }
    // The names are refused before create makes any folder.
    EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

// A hive file that is not of the documented form holds no key and is never written over.
TEST_F(RegistryTest, CorruptHiveFilesHoldNoKeyAndAreLeftAsTheyAre)
{
    // Each text breaks the form in one way: no JSON at all, a top level or key that is no object,
    // or a value that is a fraction, negative, above 2^32 - 1, an array, null or not valid UTF-8.
    // The last is no raw string, because \xff must be one byte.
    const char* contents[] = {
        "", "not json", "[]", R"({"": 5})", R"({"": {"v": 1.5}})", R"({"": {"v": -1}})",
        R"({"": {"v": 4294967296}})", R"({"": {"v": [1]}})", R"({"": {"v": null}})", "{\"\": {\"v\": \"\xff\"}}",
    };
    for (const char* text : contents) {
        SCOPED_TRACE(text);
        writeFile(userFile("Software/Traven.json"), text);
        RegistryKey key;
        EXPECT_NE(key.open(RegistryRoot::CurrentUser, "Software\\Traven"), RegistrySuccess);
        // create must fail too: taking the file for an empty hive would replace the user's data at
        // the next save.
        EXPECT_NE(key.create(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire"), RegistrySuccess);
        // The wrapper reports the failed open through lastStatus, and later reads just come back
        // empty.
        CRegistry reg(RegistryRoot::CurrentUser, "Software\\Traven");
        EXPECT_NE(reg.lastStatus(), 0);
        EXPECT_EQ(reg.ReadValue("v"), "");
        EXPECT_TRUE(reg.EnumSubKeys().empty());
        EXPECT_EQ(testutil::readFile(userFile("Software/Traven.json")), text);
    }
}

TEST_F(RegistryTest, UnreadableHiveFileHoldsNoKeyAndIsLeftAsItIs)
{
    // The content is valid, so the file's mode is the only reason left for a refusal.
    const std::string text = R"({"Vovire": {"ProxyName": "kept"}})";
    const fs::path file = userFile("Software/Traven.json");
    writeFile(file, text);
    fs::permissions(file, fs::perms::none);
    // Gathers the statuses without asserting, so that they can be taken under another user and
    // compared once root is back.
    const auto statuses = [] {
        RegistryKey key;
        return std::vector<int32_t>{key.open(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire"),
                                    key.create(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire")};
    };
    const std::vector<int32_t> denied{RegistryAccessDenied, RegistryAccessDenied};
    if (geteuid() != 0) {
        EXPECT_EQ(statuses(), denied);
    } else {
        // Root reads any file: look as another user, for these calls only.
        for (fs::path p = file.parent_path(); p != dir.path().parent_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                   | fs::perms::others_read | fs::perms::others_exec);
        // The group changes first, because without root's user ID the process could no longer
        // change it. The way back runs in reverse for the same reason.
        const bool away = setegid(testutil::kStranger) == 0 && seteuid(testutil::kStranger) == 0;
        // If the switch failed, nothing is called as root, whose results would mean nothing here.
        const std::vector<int32_t> seen = away ? statuses() : std::vector<int32_t>{};
        const bool back = seteuid(0) == 0 && setegid(0) == 0;
        ASSERT_TRUE(away && back) << "the test could not become another user and root again";
        EXPECT_EQ(seen, denied);
    }
    // Gives the owner read access again so that the content can be compared.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(testutil::readFile(file), text);
}

// A link, or another user's file, planted under a hive file's name is neither read nor
// written through; what was planted and what it leads to stay as they were. A machine hive
// refused so does not hide the valid one after it.
TEST_F(RegistryTest, PlantedHiveFilesAreNeitherReadNorWrittenThrough)
{
    const std::string text = R"({"Vovire": {"ProxyName": "kept"}})";
    const fs::path target = dir.path() / "elsewhere/Traven.json";
    const struct {
        const char* name;
        RegistryRoot root;
        bool targetThere;   // the link leads to a file
        bool othersFile;    // no link: a file of another user
    } cases[] = {
        {"user: link to a file", RegistryRoot::CurrentUser, true, false},
        {"user: link to where no file is", RegistryRoot::CurrentUser, false, false},
        {"user: another user's file", RegistryRoot::CurrentUser, false, true},
        {"machine: link to a file", RegistryRoot::LocalMachine, true, false},
        {"machine: another user's file", RegistryRoot::LocalMachine, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.othersFile && geteuid() != 0)
            continue; // giving a file away needs root
        // The cases share one temporary directory, so what the last one planted goes first.
        // remove_all removes a link itself, not what it leads to.
        for (const char* made : {"home", "sys1", "sys2", "elsewhere"})
            fs::remove_all(dir.path() / made);
        writeFile(machineFile(2, "Software/Traven.json"), R"({"Vovire": {"ProxyName": "second"}})");
        // The planted file takes the user hive's place or that of the machine hive searched first,
        // ahead of the valid one in "sys2".
        const fs::path file = c.root == RegistryRoot::CurrentUser ? userFile("Software/Traven.json")
                                                                   : machineFile(1, "Software/Traven.json");
        fs::create_directories(file.parent_path());
        if (c.othersFile) {
            writeFile(file, text);
            ASSERT_EQ(chown(file.c_str(), testutil::kStranger, testutil::kStranger), 0);
        } else {
            if (c.targetThere)
                writeFile(target, text);
            fs::create_symlink(target, file);
        }

        RegistryKey key;
        if (c.root == RegistryRoot::LocalMachine) {
            RegistryValue value;
            // "second" can only come from "sys2"; "kept" would mean the planted file was read.
            EXPECT_EQ(key.open(c.root, "Software\\Traven\\Vovire"), RegistrySuccess);
            EXPECT_EQ(key.queryValue("ProxyName", value), RegistrySuccess);
            EXPECT_EQ(value.text, "second");
        } else {
            EXPECT_NE(key.open(c.root, "Software\\Traven\\Vovire"), RegistrySuccess);
            EXPECT_NE(key.create(c.root, "Software\\Traven\\Vovire"), RegistrySuccess);
            // "Vovire" is in the planted text but "Other" is not, so this create would have to
            // save, which tests writing as well as reading.
            EXPECT_NE(key.create(c.root, "Software\\Traven\\Other"), RegistrySuccess);
        }
        if (c.othersFile) {
            EXPECT_EQ(testutil::readFile(file), text);
        } else {
            // is_symlink looks at the link itself, so a save that renamed a regular file over it
            // would show here.
            EXPECT_TRUE(fs::is_symlink(file));
            EXPECT_EQ(fs::exists(target), c.targetThere);
            if (c.targetThere) {
                EXPECT_EQ(testutil::readFile(target), text);
            }
        }
    }
}

// A save replaces the hive file by renaming a complete new one over it, keeping its mode.
TEST_F(RegistryTest, SavingReplacesTheFileWholeAndKeepsItsMode)
{
    RegistryKey key;
    ASSERT_EQ(key.create(RegistryRoot::CurrentUser, "Software\\Traven\\Vovire"), RegistrySuccess);
    const fs::path file = userFile("Software/Traven.json");
    // Set between two saves, so the second has a mode to carry over.
    fs::permissions(file, fs::perms(0640));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(key.setValue("ProxyName", RegistryValue::fromText("p")), RegistrySuccess);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new inode number shows that another file took the name and the old one was not rewritten
    // in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The mask drops the file type bits and leaves the permission bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path(), file) << "left beside it";
}

TEST_F(RegistryTest, CRegistryReadsTextsAndEnumeratesSubKeys)
{
    // The two long names lie on either side of the length limit: 259 characters are listed, 260
    // are left out.
    writeFile(machineFile(1, "SOFTWARE/Personal.json"),
              R"({"": {"Three": "abc", "Empty": ""}, "4.1.0": {}, ")" + std::string(259, 'x') + R"(": {}, ")"
                  + std::string(260, 'y') + R"(": {}})");
    CRegistry reg(RegistryRoot::LocalMachine, "SOFTWARE\\Personal");
    ASSERT_EQ(reg.lastStatus(), 0);
    EXPECT_EQ(reg.ReadValue("Three"), "abc");
    EXPECT_EQ(reg.lastStatus(), 0);
    EXPECT_EQ(reg.ReadValue("Empty"), "");
    // An empty text and a missing value both read as ""; only lastStatus tells them apart, 0 here
    // and nonzero for "Missing".
    EXPECT_EQ(reg.lastStatus(), 0);
    EXPECT_EQ(reg.ReadValue("Missing"), "");
    EXPECT_NE(reg.lastStatus(), 0);
    EXPECT_EQ(reg.ReadValue(nullptr), "");
    // Names longer than 259 characters do not fit the enumeration buffer.
    EXPECT_EQ(reg.EnumSubKeys(), (std::vector<std::string>{"4.1.0", std::string(259, 'x')}));

    CRegistry leaf(RegistryRoot::LocalMachine, "SOFTWARE\\Personal\\4.1.0");
    // Checked first, so the empty list below means a key without subkeys and not a failed open.
    ASSERT_EQ(leaf.lastStatus(), 0);
    EXPECT_TRUE(leaf.EnumSubKeys().empty());

    CRegistry missing(RegistryRoot::LocalMachine, "SOFTWARE\\Nothing\\Here");
    EXPECT_NE(missing.lastStatus(), 0);
    EXPECT_EQ(missing.ReadValue("Three"), "");
    EXPECT_TRUE(missing.EnumSubKeys().empty());
}

} // namespace
