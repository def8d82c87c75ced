// kestrova-registry run as a process on a hive directory: the files it leaves, compared as
// JSON (text and number kept apart), and what the program's own registry code reads from them.
#include "platform/registry/registry.h"
#include "support/program.h"
#include "support/test_util.h"

#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using platform::RegistryValue;

namespace {

// What one run of the tool left behind. The status stays -1 when the run gave no usable result; no
// case expects that value, so such a run cannot pass for a good one.
struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the built command; "{dir}" in an argument stands for `dir`.
Result runTool(const std::vector<std::string>& args, const fs::path& dir,
               const std::function<void()>& inChild = {})
{
    QStringList arguments;
    // Each argument is taken by value, so that putting in the directory leaves the table's own
    // text as it is. Only the first "{dir}" of an argument is replaced, and 5 is its length: with
    // the directory /tmp/t/config, "{dir}/missing" becomes "/tmp/t/config/missing". Arguments
    // without it, the empty one included, pass unchanged.
    for (std::string arg : args) {
        if (const size_t at = arg.find("{dir}"); at != std::string::npos)
            arg.replace(at, 5, dir.string());
        arguments << QString::fromStdString(arg);
    }
    testutil::ProgramOptions options;
    options.inChild = inChild;
    options.timeoutMs = 30000;
    const testutil::ProgramRun run = testutil::runProgram(QStringLiteral(KESTROVA_REGISTRY_TOOL), arguments, options);
    Result result;
    // ADD_FAILURE marks the test as failed without leaving the function, which an ASSERT could not
    // do here because the function returns a value. The caller gets the Result with its status of
    // -1.
    if (!run.problem.empty()) {
        ADD_FAILURE() << run.problem;
        return result;
    }
    result.status = run.exitCode;
    result.out = run.out;
    result.err = run.err;
    return result;
}

// Makes the folders above the file first, since an output stream does not create them. Writing
// "Software/Traven.json" below hive() therefore also creates the hive directory itself. Binary
// mode keeps the bytes as given, which the later byte for byte comparison relies on.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file below `dir`, by path relative to it.
std::set<std::string> filesBelow(const fs::path& dir)
{
    // A directory that does not exist counts as one without files. Without the check the iterator
    // would throw for the cases where the tool rightly creates no hive at all. Folders are not
    // listed, only the files in them, with names such as "Software/Traven.json" that can be
    // compared with the keys of `before` and `after`.
    std::set<std::string> files;
    if (fs::exists(dir))
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file())
                files.insert(fs::relative(entry.path(), dir).string());
    return files;
}

// Parsing and writing out again removes differences of white space and of key order, as Qt keeps
// the keys of an object sorted. Expected texts may thus be laid out freely, while 14 and "14"
// still differ. Text that does not parse comes back with a prefix that no valid JSON starts with,
// so it never equals a valid expectation, and the failure message shows both the parser's error
// and the text.
std::string json(const std::string& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError)
        return "(not JSON: " + error.errorString().toStdString() + ") " + text;
    return doc.toJson(QJsonDocument::Compact).toStdString();
}

// A value as the program reads it from the machine hive.
struct Read {
    // The key is a full path with backslashes below the machine root. Key and name may be in
    // another case than in the file: one case writes "ReminderDays" and reads "reminderdays".
    std::string key, name;
    RegistryValue value;
};

// One run of the tool and all that has to be true afterwards. The rows fill the members by
// position, so a row that expects a message must also give `reads`, if only as {}. An empty
// `after` says that the run changes no file, which is how the refusals are written.
struct Case {
    const char* name;
    // Paths are relative to hive(). When this is empty, only the DIR given to the tool exists and
    // the tool has to make the folders below it.
    std::map<std::string, std::string> before; // files below the hive directory
    std::vector<std::string> args;
    int status;
    // Every file that differs from `before` afterwards, compared as JSON; the other files of
    // `before` are byte for byte as they were, and no other file exists.
    std::map<std::string, std::string> after;
    std::vector<Read> reads = {};
    std::string message = {}; // on standard error; with status 0 a warning, otherwise nothing there
    std::string out = {};     // standard output, whole
};

// The first name of a key is a folder, the second a file, and the rest, joined by backslashes, a
// member of the JSON object in that file. Software\Traven\Vovire is the member "Vovire" of
// Software/Traven.json; Software\Traven alone is the member "". A new file takes its spelling from
// the key on the command line, hence "Software" here and "SOFTWARE" in the next line.
const std::string kTraven = "Software/Traven.json";
const std::string kProviders = "SOFTWARE/Kestrova.json";

// Short forms for the table. The two kinds are different values even with the same digits, because
// the type is compared as well as the data.
RegistryValue text(const char* t) { return RegistryValue::fromText(t); }
RegistryValue number(uint32_t n) { return RegistryValue::fromNumber(n); }

class RegistryToolTest : public ::testing::Test {
protected:
    // A directory below the temporary one, so that each case can delete it whole and start afresh.
    // It is the DIR of the command line and also what XDG_CONFIG_DIRS names when the values are
    // read back.
    fs::path config() const { return dir.path() / "config"; }
    // Both the tool, when it writes, and the program's registry code, when it reads, add this path
    // to the configuration directory.
    fs::path hive() const { return config() / "kestrova/registry"; }

    testutil::TempDir dir;
};

// Runs each row of the table in an emptied directory and checks the exit status, both outputs,
// every file of the hive and, where the row asks for it, what the program reads back. A new case
// needs only a new row.
TEST_F(RegistryToolTest, WritesTheHiveFilesTheProgramReadsAndRefusesWhatItCannotWrite)
{
    const std::string vovire = "Software\\Traven\\Vovire";
    // A file with a second key and a number in it, so that a write or removal in "Vovire" also
    // shows whether "Other" and the type of its value survive.
    const std::string good = R"({"Vovire": {"HTTPSServer": "https://old.example"}, "Other": {"Port": 8080}})";
    // The refusals end with 64 for wrong usage, 65 for a file that is not a hive and 66 for a DIR
    // that is no directory. A NAME=VALUE is split at its first '=', so "Equals=a=b" stores "a=b".
    // --number holds for the next argument only, and its range ends at 4294967295; 4294967296 is
    // refused. A good value before a bad one is not written either. Files are handled one by one,
    // though: in the last case Personal.json is written and stays, although SmartTrust.json then
    // ends the run with 65.
    const Case cases[] = {
        {"a text value", {}, {"set", "{dir}", vovire, "HTTPSServer=https://ca.example/caBA"}, 0,
         {{kTraven, R"({"Vovire": {"HTTPSServer": "https://ca.example/caBA"}})"}},
         {{vovire, "HTTPSServer", text("https://ca.example/caBA")}}},
        {"a number value", {}, {"set", "{dir}", vovire, "--number", "ReminderDays=14"}, 0,
         {{kTraven, R"({"Vovire": {"ReminderDays": 14}})"}}, {{vovire, "reminderdays", number(14)}}},
        {"texts and numbers in one call, an empty text, the largest number", {},
         {"set", "{dir}", vovire, "-n", "EnableProxy=0", "ProxyName=", "--number", "ProxyPort=4294967295",
          "Equals=a=b"},
         0, {{kTraven, R"({"Vovire": {"EnableProxy": 0, "ProxyName": "", "ProxyPort": 4294967295, "Equals": "a=b"}})"}},
         {{vovire, "ProxyPort", number(4294967295u)}, {vovire, "ProxyName", text("")}}, "reads no value 'Equals' of key"},
        {"a second value keeps the first and the other keys", {{kTraven, good}},
         {"set", "{dir}", vovire, "ClientKeyFile=/etc/kestrova/client.pem"}, 0,
         {{kTraven, R"({"Vovire": {"HTTPSServer": "https://old.example", "ClientKeyFile": "/etc/kestrova/client.pem"},
                       "Other": {"Port": 8080}})"}},
         {{vovire, "HTTPSServer", text("https://old.example")}, {vovire, "ClientKeyFile", text("/etc/kestrova/client.pem")}}},
        {"an existing key, file and folder of another case", {{"SOFTWARE/traven.json", R"({"VOVIRE": {"httpsserver": "old"}})"}},
         {"set", "{dir}", vovire, "HTTPSServer=new"}, 0, {{"SOFTWARE/traven.json", R"({"VOVIRE": {"httpsserver": "new"}})"}},
         {{vovire, "HTTPSServer", text("new")}}},
        {"a key of two names: the file's own", {}, {"set", "{dir}", "SOFTWARE\\Personal", "CurrentVersion=4.10.2"}, 0,
         {{"SOFTWARE/Personal.json", R"({"": {"CurrentVersion": "4.10.2"}})"}},
         {{"SOFTWARE\\Personal", "CurrentVersion", text("4.10.2")}}},
        {"without values only the key", {}, {"set", "{dir}", "SOFTWARE\\SmartTrust\\SmartTrust Personal"}, 0,
         {{"SOFTWARE/SmartTrust.json", R"({"SmartTrust Personal": {}})"}}},
        {"a NAME beginning with '-' after --", {}, {"set", "{dir}", vovire, "--", "-odd=1"}, 0,
         {{kTraven, R"({"Vovire": {"-odd": "1"}})"}}, {}, "reads no value '-odd'"},
        {"the default provider", {}, {"provider", "{dir}"}, 0,
         {{kProviders, R"({"Providers\\Personal CSP": {"Kind": "card", "Type": 1}})"}},
         {{"SOFTWARE\\Kestrova\\Providers\\Personal CSP", "Type", number(1)}}},
        {"a second provider keeps the first", {{kProviders, R"({"Providers\\Personal CSP": {"Kind": "card", "Type": 1}})"}},
         {"provider", "--name", "Spare", "--kind", "none", "--type", "24", "{dir}"}, 0,
         {{kProviders, R"({"Providers\\Personal CSP": {"Kind": "card", "Type": 1},
                           "Providers\\Spare": {"Kind": "none", "Type": 24}})"}},
         {{"SOFTWARE\\Kestrova\\Providers\\Spare", "Kind", text("none")}}},
        {"the middleware's versions and install directory", {}, {"middleware", "{dir}", "/opt/Nexus Personal", "3.1.0", "4.10.2"}, 0,
         {{"SOFTWARE/Personal.json", R"({"": {"CurrentVersion": "4.10.2"}, "4.10.2": {"PersonalInstall": "/opt/Nexus Personal"}})"},
          {"SOFTWARE/SmartTrust.json",
           R"({"SmartTrust Personal": {}, "SmartTrust Personal\\3.1.0": {}, "SmartTrust Personal\\4.10.2": {}})"}},
         {{"SOFTWARE\\Personal\\4.10.2", "PersonalInstall", text("/opt/Nexus Personal")}}},
        {"the middleware's default version", {}, {"middleware", "{dir}", "/opt/p"}, 0,
         {{"SOFTWARE/Personal.json", R"({"": {"CurrentVersion": "4.10.2"}, "4.10.2": {"PersonalInstall": "/opt/p"}})"},
          {"SOFTWARE/SmartTrust.json", R"({"SmartTrust Personal": {}, "SmartTrust Personal\\4.10.2": {}})"}}},

        // Names the program does not read: warned of, written all the same.
        {"a misspelt value name", {}, {"set", "{dir}", vovire, "ClientKeyFlie=/etc/k.pem"}, 0,
         {{kTraven, R"({"Vovire": {"ClientKeyFlie": "/etc/k.pem"}})"}}, {},
         "warning: the program reads no value 'ClientKeyFlie' of key 'Software\\Traven\\Vovire'; the ones it reads "
         "there: HTTPSServer, EnableProxy, ProxyName, ProxyPort, ProxyUsername, ProxyPassword, ProxyPasswordOutdated, "
         "ClientKeyFile, CaCertificateFile, ReminderDays\n"},
        {"a misspelt key", {}, {"set", "{dir}", "Software\\Travne\\Vovire", "ClientKeyFile=/etc/k.pem"}, 0,
         {{"Software/Travne.json", R"({"Vovire": {"ClientKeyFile": "/etc/k.pem"}})"}}, {},
         "warning: the program reads no key 'Software\\Travne\\Vovire'; the keys it reads: Software\\Traven\\Vovire, "
         "Software\\Traven\\Vovire\\Certificates, "},
        {"a misspelt key and value", {}, {"set", "{dir}", "Software\\Traven\\Vovrie", "HTTPSSever=x"}, 0,
         {{kTraven, R"({"Vovrie": {"HTTPSSever": "x"}})"}}, {}, "reads no key 'Software\\Traven\\Vovrie'"},
        {"key and value right, in other case", {}, {"set", "{dir}", "software\\TRAVEN\\vovire", "clientkeyfile=/k"}, 0,
         {{"software/TRAVEN.json", R"({"vovire": {"clientkeyfile": "/k"}})"}}, {{vovire, "ClientKeyFile", text("/k")}}},
        {"a value the reminder record holds", {}, {"set", "{dir}", vovire + "\\Certificates\\NonRepudiation", "NotAfter=x"}, 0,
         {{kTraven, R"({"Vovire\\Certificates\\NonRepudiation": {"NotAfter": "x"}})"}}},
        {"any provider's Kind", {}, {"set", "{dir}", "SOFTWARE\\Kestrova\\Providers\\Other", "Kind=card"}, 0,
         {{kProviders, R"({"Providers\\Other": {"Kind": "card"}})"}}},
        {"a misspelt provider value", {}, {"set", "{dir}", "SOFTWARE\\Kestrova\\Providers\\Other", "Knid=card"}, 0,
         {{kProviders, R"({"Providers\\Other": {"Knid": "card"}})"}}, {}, "'Knid' of key 'SOFTWARE\\Kestrova\\Providers\\Other'; "
         "the ones it reads there: Kind, Type\n"},
        {"a value of a key that holds only keys", {}, {"set", "{dir}", "Software\\Traven", "A=1"}, 0,
         {{kTraven, R"({"": {"A": "1"}})"}}, {}, "reads no value 'A' of key 'Software\\Traven'; it reads none there\n"},

        // unset: what is there goes, what is not is reported.
        {"unset of a value", {{kTraven, good}}, {"unset", "{dir}", vovire, "httpsserver"}, 0,
         {{kTraven, R"({"Vovire": {}, "Other": {"Port": 8080}})"}}, {}, "",
         "httpsserver: removed from key 'Software\\Traven\\Vovire'\n"},
        {"unset of a value and one that is not there", {{kTraven, good}}, {"unset", "{dir}", vovire, "Missing", "HTTPSServer"}, 0,
         {{kTraven, R"({"Vovire": {}, "Other": {"Port": 8080}})"}}, {}, "",
         "Missing: not there (key 'Software\\Traven\\Vovire'), nothing removed\n"
         "HTTPSServer: removed from key 'Software\\Traven\\Vovire'\n"},
        {"unset in a key that is not there", {{kTraven, good}}, {"unset", "{dir}", "Software\\Traven\\Nothing", "A"}, 0, {}, {},
         "", "A: not there (key 'Software\\Traven\\Nothing' does not exist), nothing removed\n"},
        {"unset in an empty hive creates nothing", {}, {"unset", "{dir}", vovire, "A"}, 0, {}, {}, "",
         "A: not there (key 'Software\\Traven\\Vovire' does not exist), nothing removed\n"},
        {"unset without NAME", {{kTraven, good}}, {"unset", "{dir}", vovire}, 64, {}, {}, "at least one NAME"},
        {"unset in a file that is not a hive", {{kTraven, "garbage"}}, {"unset", "{dir}", vovire, "A"}, 65, {}, {},
         "left as it is"},

        // A DIR that is not an existing directory: nothing is created.
        {"set in a DIR that does not exist", {}, {"set", "{dir}/missing", vovire, "HTTPSServer=x"}, 66, {}, {},
         "'{dir}/missing' does not exist"},
        {"unset in a DIR that does not exist", {}, {"unset", "{dir}/missing", vovire, "HTTPSServer"}, 66, {}, {},
         "does not exist"},
        {"a provider in a DIR that does not exist", {}, {"provider", "{dir}/missing"}, 66, {}, {}, "does not exist"},
        {"the middleware in a DIR that does not exist", {}, {"middleware", "{dir}/missing/deeper", "/opt/p"}, 66, {}, {},
         "does not exist"},
        {"a DIR that is a file", {{kTraven, good}}, {"set", "{dir}/kestrova/registry/" + kTraven, vovire, "A=1"}, 66, {}, {},
         "is not a directory"},

        // Wrong usage: nothing is written.
        {"a key of one name", {}, {"set", "{dir}", "Software", "A=1"}, 64, {}, {}, "has one name"},
        {"an empty name", {{kTraven, good}}, {"set", "{dir}", "Software\\\\Traven", "A=1"}, 64, {}, {}, "cannot name a key"},
        {"a leading backslash", {}, {"set", "{dir}", "\\Software\\Traven", "A=1"}, 64, {}, {}, "cannot name a key"},
        {"an empty key", {}, {"set", "{dir}", "", "A=1"}, 64, {}, {}, "cannot name a key"},
        {"'..'", {}, {"set", "{dir}", "Software\\..\\Vovire", "A=1"}, 64, {}, {}, "'..'"},
        {"'.' inside the file", {{kTraven, good}}, {"set", "{dir}", "Software\\Traven\\.", "A=1"}, 64, {}, {}, "'.'"},
        {"'/' in the file's name", {}, {"set", "{dir}", "Software\\Tra/ven\\Vovire", "A=1"}, 64, {}, {}, "'Tra/ven'"},
        {"'/' inside the file", {}, {"set", "{dir}", "Software\\Traven\\a/b", "A=1"}, 64, {}, {}, "'a/b'"},
        {"not NAME=VALUE, after a good value", {{kTraven, good}}, {"set", "{dir}", vovire, "A=1", "HTTPSServer"}, 64, {}, {},
         "'HTTPSServer' is not NAME=VALUE"},
        {"not a number", {{kTraven, good}}, {"set", "{dir}", vovire, "A=1", "--number", "Port=80x"}, 64, {}, {}, "'80x'"},
        {"a number too large", {}, {"set", "{dir}", vovire, "--number", "Port=4294967296"}, 64, {}, {}, "not a number"},
        {"a negative number", {}, {"set", "{dir}", vovire, "--number", "Port=-1"}, 64, {}, {}, "not a number"},
        {"an empty number", {}, {"set", "{dir}", vovire, "--number", "Port="}, 64, {}, {}, "not a number"},
        {"--number without its value", {}, {"set", "{dir}", vovire, "--number"}, 64, {}, {}, "needs a value"},
        {"an unknown option", {}, {"set", "{dir}", vovire, "--text", "A=1"}, 64, {}, {}, "unknown option --text"},
        {"no KEY", {}, {"set", "{dir}"}, 64, {}, {}, "needs DIR and KEY"},
        {"an empty DIR", {}, {"set", "", vovire, "A=1"}, 64, {}, {}, "empty"},
        {"no command", {}, {}, 64, {}, {}, "missing"},
        {"an unknown command", {}, {"get", "{dir}", vovire}, 64, {}, {}, "unknown command 'get'"},
        {"a provider name with a backslash", {}, {"provider", "--name", "a\\b", "{dir}"}, 64, {}, {}, "provider name"},
        {"an empty provider name", {}, {"provider", "--name", "", "{dir}"}, 64, {}, {}, "provider name"},
        {"a provider type that is no number", {}, {"provider", "--type", "one", "{dir}"}, 64, {}, {}, "--type"},
        {"a provider without DIR", {}, {"provider"}, 64, {}, {}, "one DIR"},
        {"a version '..'", {}, {"middleware", "{dir}", "/opt/p", "4.10.2", ".."}, 64, {}, {}, "version"},
        {"the middleware without INSTALL_DIR", {}, {"middleware", "{dir}"}, 64, {}, {}, "INSTALL_DIR"},

        // A file that is not a hive is never written over.
        {"a hive file that is not JSON", {{kTraven, "{\"Vovire\": {\"A\": \"1\""}}, {"set", "{dir}", vovire, "B=2"}, 65, {}, {},
         "left as it is"},
        {"a hive file with a value of another type", {{kTraven, R"({"Vovire": {"A": true}})"}},
         {"set", "{dir}", vovire, "B=2"}, 65, {}, {}, "not a hive file"},
        {"a hive file that is an array", {{kProviders, "[]"}}, {"provider", "{dir}"}, 65, {}, {}, "left as it is"},
        {"a corrupt file met after one written", {{"SOFTWARE/SmartTrust.json", "garbage"}},
         {"middleware", "{dir}", "/opt/p"}, 65,
         {{"SOFTWARE/Personal.json", R"({"": {"CurrentVersion": "4.10.2"}, "4.10.2": {"PersonalInstall": "/opt/p"}})"}}, {},
         "SmartTrust"},
    };

    for (const Case& c : cases) {
        // Puts the name of the row into every failure message below, as all rows share the same
        // lines of code.
        SCOPED_TRACE(c.name);
        // The configuration directory has to exist again before the run, or the tool would answer
        // 66 in every case. The hive below it is not made here, so that a row without files tests
        // its creation.
        fs::remove_all(config());
        fs::create_directories(config());
        for (const auto& [file, content] : c.before)
            writeFile(hive() / file, content);

        const Result result = runTool(c.args, config());
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string message = c.message;
        // The message holds the same placeholder as the arguments when the tool names the
        // directory in its answer, as in "'{dir}/missing' does not exist".
        if (const size_t at = message.find("{dir}"); at != std::string::npos)
            message.replace(at, 5, config().string());
        // A success without an expected warning must leave standard error empty. Otherwise the
        // tool's prefix and the expected text must both appear, each somewhere in the output, so a
        // row may give just the telling part of a long message. The result's own text is added to
        // each failure.
        if (c.status == 0 && message.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find("kestrova-registry: "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.out, c.out);
        // Looked for separately, because "missing" would lie beside the hive, where the list of
        // files below does not reach.
        EXPECT_FALSE(fs::exists(config() / "missing"));

        // Collects the files of `before` and `after` together, as a run may neither delete a file
        // nor leave one that the row does not name.
        std::set<std::string> expectedFiles;
        for (const auto& [file, content] : c.before) {
            expectedFiles.insert(file);
            // A file the row does not list as changed is compared as raw text and not as JSON.
            // Even a rewrite with the same content in another layout fails, and files that are not
            // JSON can be checked too.
            if (!c.after.count(file)) {
                EXPECT_EQ(testutil::readFile(hive() / file), content) << file;
            }
        }
        for (const auto& [file, content] : c.after) {
            expectedFiles.insert(file);
            EXPECT_EQ(json(testutil::readFile(hive() / file)), json(content)) << file;
        }
        // Also catches a second file made beside an existing one of another case: with
        // SOFTWARE/traven.json in place, a new Software/Traven.json would be one name too many.
        EXPECT_EQ(filesBelow(hive()), expectedFiles);

        // Points the program's own registry code at the directory just written, as its machine
        // hive. It is set after the tool has run and restored at the end of each round.
        testutil::ScopedEnv machine("XDG_CONFIG_DIRS", config().string());
        for (const Read& read : c.reads) {
            platform::RegistryKey key;
            // Fatal, since there is no value to compare when the key or the value cannot be read.
            // It ends the whole test, so the rows after it are not run.
            ASSERT_EQ(key.open(platform::RegistryRoot::LocalMachine, read.key), platform::RegistrySuccess) << read.key;
            RegistryValue value;
            ASSERT_EQ(key.queryValue(read.name, value), platform::RegistrySuccess) << read.key << " " << read.name;
            // The type is compared apart from the data, so that a number written as text is
            // noticed even if it reads the same.
            EXPECT_EQ(value.type, read.value.type) << read.name;
            EXPECT_EQ(value.data(), read.value.data()) << read.name;
        }
    }
}

TEST_F(RegistryToolTest, WhatItCreatesEveryUserMayRead)
{
    // An administrator's strict umask must not hide the machine's settings from its users.
    fs::create_directories(config());
    // Under umask 077 a file asked for with mode 0666 comes out as 0600 and a folder asked for
    // with 0777 as 0700. The test therefore passes only if the tool sees to the permissions
    // itself.
    const Result result = runTool({"set", "{dir}", "Software\\Traven\\Vovire", "A=1"}, config(), [] { umask(077); });
    ASSERT_EQ(result.status, 0) << result.err;
    // Every level is checked from the top down, since a folder closed to other users would hide a
    // readable file below it. The file permissions alone would not show that.
    for (const fs::path& path : {config() / "kestrova", hive(), hive() / "Software", hive() / "Software/Traven.json"}) {
        ASSERT_TRUE(fs::exists(path)) << path;
        const fs::perms perms = fs::status(path).permissions();
        EXPECT_NE(perms & fs::perms::others_read, fs::perms::none) << path;
        // Reading is for everyone, writing for the owner alone: modes 0644 and 0755 pass, while
        // 0664 or 0666 fail.
        EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << path;
    }
}

TEST_F(RegistryToolTest, HelpAndVersion)
{
    // The configuration directory is not created in this test and no argument holds "{dir}", so
    // help and version have to work without any hive.
    Result result = runTool({"--help"}, config());
    EXPECT_EQ(result.status, 0);
    // Only telling pieces of the help are looked for: each command's usage, two of the exit
    // statuses and the pointer to the manual page. The wording around them can change without
    // touching the test.
    for (const char* text : {"Usage: kestrova-registry set DIR KEY", "unset DIR KEY NAME...", "provider DIR", "middleware DIR INSTALL_DIR",
                             "64 wrong usage", "66 a DIR that is not", "man kestrova-registry"})
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    result = runTool({"--version"}, config());
    EXPECT_EQ(result.status, 0);
    // Compared whole, line end included, unlike the help. The version comes from the build's
    // KESTROVA_VERSION, so a new version needs no change here.
    EXPECT_EQ(result.out, "kestrova-registry (Kestrova " KESTROVA_VERSION ")\n");
    // --help stands alone; with a further argument it is wrong usage, even if that argument is a
    // valid command.
    EXPECT_EQ(runTool({"--help", "set"}, config()).status, 64);
    EXPECT_FALSE(fs::exists(hive()));
}

} // namespace
