/*
 * Drives emulated smart cards behind a pcscd with OpenSC's tools, with direct PKCS #11 calls and
 * with the program's main dialog, and checks that they find the personalised content. A test makes
 * its own CardStack and asserts ready() before anything else. It then starts tools with stack.run,
 * or builds a PrivateCard on the stack and calls initLibrary before its own C_ calls. Other tests
 * run the launcher program itself, to check its refusals, its processes and what it leaves in
 * /run, and the last one records timings.
 */
#include "app/kestrovadlg.h"
#include "app/renewal/carddata.h"
#include "smartcard/pkcs11loader.h"
#include "support/cardstack.h"
#include "support/test_util.h"
#include "support/virtualcard.h"

#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testutil::CardLayout;
using testutil::CardStack;
using testutil::PrivateCard;

namespace {

const QString pkcs11Tool = QStringLiteral("pkcs11-tool");
const QString pkcs15Tool = QStringLiteral("pkcs15-tool");
const QString pkcs15Init = QStringLiteral("pkcs15-init");

// The result is also used as a suffix of gtest test names, which may hold only letters, digits and
// underscores.
std::string layoutName(CardLayout layout)
{
    return layout == CardLayout::TwoCards ? "TwoCards" : "OneCard";
}

// With TwoCards each of the two readers holds a token with one key; with OneCard a single token
// holds both keys and the second reader stays empty.
std::size_t tokenCount(CardLayout layout)
{
    return layout == CardLayout::TwoCards ? 2 : 1;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A null list asks for the number alone, and CK_TRUE leaves out readers without a card. The
// library must be initialised already.
CK_ULONG presentTokens()
{
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    return count;
}

// Whether a token that is present holds a certificate with exactly `der` as its value.
bool certificateOnCard(const platform::Bytes& der)
{
    // The first call asks how many slots there are and the second fills the list. With no card in,
    // count is 0 and the loop below does not run, so the answer is false.
    CK_ULONG count = 0;
    C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slotIds(count);
    C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SESSION_HANDLE session = 0;
        // The session is read-only and without login, so only a certificate that is readable
        // without the PIN can be found. A token that opens no session is passed over and the
        // search goes on with the next.
        if (C_OpenSession(slotIds[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            continue;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        // An object must match both attributes, and CKA_VALUE is compared as a whole, so another
        // certificate of the same holder does not count. The cast is needed because CK_ATTRIBUTE
        // takes a pointer to non-const data.
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()},
        };
        CK_OBJECT_HANDLE object = 0;
        // Stays 0 when the search fails, so a failure reads as not found. At most one object is
        // asked for, which makes 1 the only hit.
        CK_ULONG found = 0;
        C_FindObjectsInit(session, search, 2);
        C_FindObjects(session, &object, 1, &found);
        C_FindObjectsFinal(session);
        C_CloseSession(session);
        if (found == 1)
            return true;
    }
    return false;
}

// Holds no state: each test makes its stack from GetParam(), so every TEST_P runs once for each
// layout.
class OpenScOnStack : public ::testing::TestWithParam<CardLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, OpenScOnStack, ::testing::Values(CardLayout::TwoCards, CardLayout::OneCard),
                         [](const auto& info) { return layoutName(info.param); });

TEST_P(OpenScOnStack, Pkcs11ToolsOwnTestPassesWithLoginOnEveryToken)
{
    CardStack stack(GetParam());
    ASSERT_TRUE(stack.ready()) << stack.error();
    // Slot indexes 0 and 1 are tested for TwoCards and only 0 for OneCard, where the one token
    // holds both keys.
    for (std::size_t slot = 0; slot < tokenCount(GetParam()); ++slot) {
        const auto run = stack.run(pkcs11Tool, {"--module", QString::fromStdString(stack.module()), "--slot-index",
                                                QString::number(slot), "--test", "--login", "--pin", "1234"});
        EXPECT_TRUE(run.succeeded()) << "slot index " << slot << ": " << run.report() << run.out;
        EXPECT_TRUE(contains(run.out, "No errors")) << run.out;
        // Asked for besides "No errors", so that the run must really have checked an RSA signature
        // with SHA-256 and not merely found nothing to complain of.
        EXPECT_TRUE(contains(run.out, "SHA256-RSA-PKCS: OK")) << run.out;
    }
}

// Each reader's card as pkcs15-tool reads it: its PIN, the keys it must and must not hold,
// and the certificate under each key's ID equal to the one issued.
TEST_P(OpenScOnStack, Pkcs15DumpShowsEachReadersKeysAndTheIssuedCertificates)
{
    struct Key {
        const char* id;
        const char* issued; // the certificate file
    };
    // The absent labels catch a key that landed on the wrong card, which a search for the expected
    // keys alone would miss.
    struct Expected {
        int reader;
        std::vector<Key> keys;
        std::vector<const char*> absent;
    };
    // TwoCards expects ID 01 with dsig.pem in reader 0 and ID 02 with nrep.pem in reader 1.
    // OneCard expects both in reader 0, so no label can be absent there.
    std::vector<Expected> table;
    if (GetParam() == CardLayout::TwoCards) {
        table.push_back({0, {{"01", "dsig"}}, {"Non Repudiation - 1"}});
        table.push_back({1, {{"02", "nrep"}}, {"Digital Signature - 1"}});
    } else {
        table.push_back({0, {{"01", "dsig"}, {"02", "nrep"}}, {}});
    }
    CardStack stack(GetParam());
    ASSERT_TRUE(stack.ready()) << stack.error();
    for (const auto& expected : table) {
        const QString reader = QString::number(expected.reader);
        const auto dump = stack.run(pkcs15Tool, {"-r", reader, "--dump"});
        ASSERT_TRUE(dump.succeeded()) << dump.report() << dump.out;
        EXPECT_TRUE(contains(dump.out, "PIN [User PIN]")) << dump.out;
        for (const char* label : expected.absent)
            EXPECT_FALSE(contains(dump.out, label)) << "reader " << expected.reader << ":\n" << dump.out;
        for (const auto& [id, role] : expected.keys) {
            SCOPED_TRACE(std::string("key ") + id);
            EXPECT_TRUE(contains(dump.out, std::string("ID             : ") + id)) << dump.out;
            const auto read = stack.run(pkcs15Tool, {"-r", reader, "--read-certificate", id});
            ASSERT_TRUE(read.succeeded()) << read.report() << read.out;
            // The PEM file kept with the card is looked for as one piece in the tool's output, so
            // a single differing character or line break fails, while other text around it does
            // not matter.
            const std::string issued = testutil::readFile(stack.card()->dir() / (std::string(role) + ".pem"));
            EXPECT_TRUE(contains(read.out, issued)) << "reader " << expected.reader << " ID " << id;
        }
    }
}

// The steps build on each other on one card: the refused erase must leave the old key, the
// deletion must remove it, and only then can a new structure with another PIN be made in its
// place.
TEST(CardStackErase, OpenScsEraseIsRefusedForIsoAppletTheApplicationsDeletionErasesAndTheCardIsPersonalisedAgain)
{
    CardStack stack(CardLayout::OneCard);
    ASSERT_TRUE(stack.ready()) << stack.error();
    // OpenSC's isoApplet profile has no erase operation: the card must come out unchanged.
    const auto erase = stack.run(pkcs15Init, {"--erase-card", "--so-pin", "1234"});
    // The refusal is recognised by its text, and the dump that follows shows that the old key is
    // still there.
    EXPECT_TRUE(contains(erase.out, "Failed to erase card: Not supported")) << erase.out;
    EXPECT_TRUE(contains(stack.run(pkcs15Tool, {"--dump"}).out, "Digital Signature - 1"));

    // The commands verify the PIN, go to the master file 3F00 and remove the PKCS#15 application
    // folder 5015 below it.
    const auto deleted = stack.run(QStringLiteral("opensc-explorer"), {},
                                   "verify CHV1 \"1234\"\ncd 3F00\nrm 5015\n");
    ASSERT_TRUE(deleted.succeeded()) << deleted.report() << deleted.out;
    const auto blank = stack.run(pkcs15Tool, {"--dump"});
    // Without that folder the tool finds no PKCS#15 structure to bind to, so this message is the
    // sign of a blank card.
    EXPECT_TRUE(contains(blank.out, "PKCS#15 binding failed")) << blank.out;

    // The order matters: the key can be generated only inside an existing structure and with the
    // PIN 4321 that the first step sets. That PIN differs from the earlier 1234, so that the two
    // can be told apart below.
    for (const QStringList& step : {
             QStringList{"--create-pkcs15", "--so-pin", "4321", "--so-puk", "8765432187654321", "--label", "Second"},
             QStringList{"--generate-key", "rsa/2048", "--key-usage", "digitalSignature", "--auth-id", "ff", "--pin",
                         "4321", "--id", "07", "--label", "Second key"},
         }) {
        const auto run = stack.run(pkcs15Init, step);
        ASSERT_TRUE(run.succeeded()) << step.join(' ').toStdString() << ": " << run.report() << run.out;
    }
    const auto dump = stack.run(pkcs15Tool, {"--dump"});
    EXPECT_TRUE(contains(dump.out, "Second key")) << dump.out;
    EXPECT_FALSE(contains(dump.out, "Digital Signature - 1")) << dump.out;
    const QString module = QString::fromStdString(stack.module());
    const auto test = stack.run(pkcs11Tool, {"--module", module, "--test", "--login", "--pin", "4321"});
    EXPECT_TRUE(test.succeeded() && contains(test.out, "No errors")) << test.report() << test.out;
    // The old PIN must now be refused as wrong, which shows that the new card took over nothing of
    // the earlier PIN.
    const auto oldPin = stack.run(pkcs11Tool, {"--module", module, "--login", "--pin", "1234", "-O"});
    EXPECT_TRUE(contains(oldPin.out, "CKR_PIN_INCORRECT")) << oldPin.out;
}

// A pulled card is gone from C_GetSlotList(tokenPresent) without re-initialising, and back
// with its certificate when put back.
TEST(CardStackPresence, APulledCardIsGoneFromTheTokenListAndBackWithItsContent)
{
    // whilePulled is the number of tokens left: pulling one of two cards leaves 1, pulling the
    // only card leaves 0. Just the certificates of the pulled card are listed, since the other
    // card keeps its own.
    const struct {
        CardLayout layout;
        std::size_t reader;
        CK_ULONG whilePulled;
        std::vector<std::string> certificates; // on the card pulled
    } table[] = {
        {CardLayout::TwoCards, 0, 1, {"dsig"}},
        {CardLayout::TwoCards, 1, 1, {"nrep"}},
        {CardLayout::OneCard, 0, 0, {"dsig", "nrep"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(layoutName(c.layout) + " reader " + std::to_string(c.reader));
        CardStack stack(c.layout);
        ASSERT_TRUE(stack.ready()) << stack.error();
        PrivateCard card(stack);
        ASSERT_TRUE(card.ready()) << card.error();
        // Called once for the whole round. The counts after the pull and after the insertion come
        // from this same initialised library, which therefore has to notice both changes by
        // itself.
        card.initLibrary();
        const CK_ULONG all = tokenCount(c.layout);
        EXPECT_EQ(presentTokens(), all);
        std::string error;
        ASSERT_TRUE(stack.pull(c.reader, &error)) << error;
        EXPECT_EQ(presentTokens(), c.whilePulled);
        // The count alone could not tell which card went, so the certificates of the pulled one
        // are searched for by their exact bytes.
        for (const auto& name : c.certificates)
            EXPECT_FALSE(certificateOnCard(card.certificate(name)->encoded())) << name;
        // The card goes back into the reader it came from, and the token count and the
        // certificates must be as before.
        ASSERT_TRUE(stack.insert(c.reader, &error)) << error;
        EXPECT_EQ(presentTokens(), all);
        for (const auto& name : c.certificates)
            EXPECT_TRUE(certificateOnCard(card.certificate(name)->encoded())) << name;
    }
}

// Three wrong PINs: the card counts down (the flags follow in the same process), then the PIN
// is locked on the card itself, also for the right PIN and in a fresh process, until the PUK
// unblocks it.
TEST(CardStackPin, AWrongPinCountsDownAndTheThirdLocksThePinOnTheCard)
{
    CardStack stack(CardLayout::OneCard);
    ASSERT_TRUE(stack.ready()) << stack.error();
    PrivateCard card(stack);
    ASSERT_TRUE(card.ready()) << card.error();
    card.initLibrary();
    const auto slotIds = card.tokenSlots();
    ASSERT_EQ(slotIds.size(), 1u);
    // Three tries in all: after the first wrong PIN two are left and no flag shows, after the
    // second one is left, after the third none. The fourth attempt uses the right PIN and must
    // change nothing.
    const struct {
        const char* pin;
        CK_FLAGS flag; // the PIN flag the token shows after the attempt
    } steps[] = {
        // OpenSC knows no maximum for this PIN, so it shows no COUNT_LOW: two tries are left.
        {"0000", 0},
        {"0000", CKF_USER_PIN_FINAL_TRY},
        {"0000", CKF_USER_PIN_LOCKED},
        {"1234", CKF_USER_PIN_LOCKED},
    };
    // Only these three flags are compared, because a token sets others that have nothing to do
    // with the tries.
    const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    int attempt = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("attempt " + std::to_string(++attempt) + " with " + step.pin);
        // Each attempt has a session of its own, closed before the flags are read, so no attempt
        // depends on the session of the one before.
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(C_OpenSession(slotIds[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        // A copy, because C_Login takes a pointer to non-const characters; the length leaves out
        // the closing zero.
        std::string pin = step.pin;
        const CK_RV rv = C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        // Either code is accepted for each attempt; how far the count has gone is checked by the
        // flags below.
        EXPECT_TRUE(rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) << std::hex << rv;
        C_CloseSession(session);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(C_GetTokenInfo(slotIds[0], &info), CKR_OK);
        EXPECT_EQ(info.flags & pinFlags, step.flag) << std::hex << info.flags;
    }
    // The library is given up before other processes use the card, so what they report comes from
    // the card and not from the state of this process.
    card.finalizeLibrary();

    const QString module = QString::fromStdString(stack.module());
    const auto fresh = stack.run(pkcs11Tool, {"--module", module, "--login", "--pin", "1234", "-O"});
    EXPECT_FALSE(fresh.succeeded()) << fresh.out;
    // The PUK sets the same PIN 1234 again, so the login that failed just before must now succeed
    // with unchanged arguments.
    const auto unblock = stack.run(pkcs15Tool, {"--unblock-pin", "--auth-id", "ff", "--puk", "1234567812345678",
                                                "--new-pin", "1234"});
    EXPECT_TRUE(unblock.succeeded()) << unblock.report() << unblock.out;
    const auto after = stack.run(pkcs11Tool, {"--module", module, "--login", "--pin", "1234", "-O"});
    EXPECT_TRUE(after.succeeded()) << after.report() << after.out;
}

// The stack has two readers even when it holds one card. A reader of the machine itself would make
// the count differ from 2.
TEST(CardStackProcesses, OnlyTheStacksTwoReadersAreSeen)
{
    CardStack stack(CardLayout::OneCard);
    ASSERT_TRUE(stack.ready()) << stack.error();
    const auto list = stack.run(QStringLiteral("opensc-tool"), {"-l"});
    ASSERT_TRUE(list.succeeded()) << list.report() << list.out;
    // Only lines that begin with a digit are readers, so the heading of the list is not counted.
    int readers = 0;
    for (const auto& line : QString::fromStdString(list.out).split('\n'))
        if (!line.isEmpty() && line.at(0).isDigit())
            ++readers;
    EXPECT_EQ(readers, 2) << list.out;
    EXPECT_TRUE(contains(list.out, "0    Yes             Kestrova Virtual PCD 00 00")) << list.out;
    EXPECT_TRUE(contains(list.out, "1    No              Kestrova Virtual PCD 00 01")) << list.out;
}

// Whether it is told to stop or killed outright, the launcher leaves no process behind.
TEST(CardStackProcesses, NoProcessOutlivesTheLauncherStoppedOrKilled)
{
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        CardStack stack(CardLayout::TwoCards);
        ASSERT_TRUE(stack.ready()) << stack.error();
        // Taken while the stack runs, because they are needed after it has ended.
        const std::vector<pid_t> pids = stack.pids();
        ASSERT_EQ(pids.size(), 3u);
        // Signal 0 sends nothing and only asks whether the process exists. Without this check a
        // process that had never run would pass as one that ended properly.
        for (pid_t pid : pids)
            EXPECT_EQ(kill(pid, 0), 0) << pid;
        // SIGKILL cannot be caught, so the launcher gets no chance to end its children itself, and
        // they must go all the same.
        if (killed)
            kill(stack.launcherPid(), SIGKILL);
        std::string error;
        EXPECT_TRUE(stack.stop(&error)) << error;
        for (pid_t pid : pids) {
            // Cleared so that ESRCH can come only from the kill in between. ESRCH means that no
            // such process exists; an ended process that nobody has waited for would still be
            // found.
            errno = 0;
            EXPECT_EQ(kill(pid, 0), -1) << pid;
            EXPECT_EQ(errno, ESRCH) << pid;
        }
    }
}

// pcscd, run as root, writes and at its end deletes /run/pcscd/pcscd.pid: a system pcscd's
// file there must survive a stack. Run where /run is a tmpfs of a mount namespace of its own.
TEST(CardStackProcesses, ASystemPcscdsPidFileIsLeftAlone)
{
    const testutil::TempDir dir;
    // In the script $1 is the launcher and $2 the temporary folder. Its input is /dev/null, so the
    // stack ends as soon as it is up. The grep for the ready line matters because a stack that
    // never started would leave the pid file alone too.
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /run; mkdir /run/pcscd; echo 4242 > /run/pcscd/pcscd.pid\n"
        "\"$1\" --card \"$2/card.state\" </dev/null >\"$2/out\"\n"
        "grep -q '^# ready' \"$2/out\"; cat /run/pcscd/pcscd.pid; ls -A /run/pcscd";
    // Private propagation keeps the tmpfs mounted over /run inside the new namespace, so the
    // machine's own /run is not covered.
    QStringList args{"--mount", "--propagation", "private"};
    // Mounting needs root, and an ordinary user gets it only within a user namespace that maps
    // them to root.
    if (geteuid() != 0)
        args << "--map-root-user";
    // The underscore fills $0 of bash -c, so that the launcher becomes $1 and the folder $2.
    args << "bash" << "-c" << QString::fromStdString(script) << "_" << KESTROVA_CARDSTACK
         << QString::fromStdString(dir.str());
    const auto run = testutil::runProgram(QStringLiteral("unshare"), args);
    ASSERT_TRUE(run.succeeded()) << run.report() << run.out << testutil::readFile(dir.path() / "out");
    // The first line is the unchanged content of the pid file, the second the listing of the
    // folder: the file is still there and nothing was left beside it.
    EXPECT_EQ(run.out, "4242\npcscd.pid\n");
}

TEST(CardStackProcesses, TheLauncherRefusesWhatCannotWorkSayingWhy)
{
    const testutil::TempDir dir;
    const QString card = QString::fromStdString((dir.path() / "card.state").string());
    // The rows go from wrong arguments through paths that do not exist to programs that start but
    // end at once. /bin/true as pcscd exits with 0 and is still an error, since pcscd has to keep
    // running.
    const struct {
        QStringList args;
        const char* error;
    } table[] = {
        {{}, "no card: give --card STATE"},
        {{"--card", card, "--card", card, "--card", card}, "at most two cards"},
        {{"--card", card, "--emulator", "/nonexistent/kestrova-cardemu"}, "card emulator not found"},
        {{"--card", card, "--pcscd", "/nonexistent/pcscd"}, "pcscd not found"},
        {{"--card", card, "--vpcd", "/nonexistent/libifdvpcd.so"}, "vpcd reader driver not found"},
        {{"--card", card, "--emulator", "/bin/false"}, "the emulator of card 0 exited with status 1"},
        {{"--card", card, "--pcscd", "/bin/true"}, "pcscd exited with status 0"},
    };
    for (const auto& c : table) {
        testutil::ProgramOptions options;
        options.input = ""; // standard input closed: a started stack would stop at once
        const auto run = testutil::runProgram(QStringLiteral(KESTROVA_CARDSTACK), c.args, options);
        EXPECT_NE(run.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(contains(run.err, c.error)) << c.args.join(' ').toStdString() << ": " << run.err;
        // The ready line must not appear together with an error, or a reader of the output would
        // take the stack for usable.
        EXPECT_FALSE(contains(run.out, "# ready")) << run.out;
    }
}

// The program's main dialog reads the holder from the stack's card as from the virtual card.
TEST(CardStackProgram, TheMainDialogShowsTheHolderOfTheStacksCard)
{
    CardStack stack(CardLayout::TwoCards);
    ASSERT_TRUE(stack.ready()) << stack.error();
    PrivateCard card(stack);
    ASSERT_TRUE(card.ready()) << card.error();
    CKestrovaDlg dlg;
    // Set up before DoModal, which returns only when the dialog is closed. The handler runs while
    // the dialog is open, reads its texts, saves the picture and then closes it, without which the
    // test would hang.
    testutil::answerNextModal([&](QWidget*) {
        const struct {
            int id;
            const char* text;
        } shown[] = {
            {1000, "Amra"}, {1017, "Begić"}, {1001, "Kestrova Test d.o.o."}, {1002, "amra.begic@example.ba"},
            {1003, "Kestrova Old Test CA"},
        };
        for (const auto& c : shown)
            EXPECT_EQ(dlg.itemText(c.id), c.text) << c.id;
        testutil::savePicture(&dlg, "main-dialog-stack-card");
        dlg.close();
    });
    dlg.DoModal();
    // One certificate from each of the two cards; the dialog's data can still be read after it has
    // closed.
    EXPECT_EQ(dlg.m_card.certificates.size(), 2u);
}

// Measured for the record, never asserted: each step only has to succeed.
TEST(CardStackTimings, SetUpPersonalisationFreshCardAndOneSignature)
{
    using Clock = std::chrono::steady_clock;
    // Gives fractions of a millisecond on the steady clock, so a change of the system time during
    // the test does not distort a result.
    auto ms = [](Clock::time_point since) {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    auto start = Clock::now();
    std::string error;
    const auto card = testutil::PersonalisedCard::make(CardLayout::TwoCards, {}, &error);
    ASSERT_TRUE(card) << error;
    const double personalise = ms(start);

    // The personalisation is already done and timed above, so this covers only a stack started
    // from the finished cards.
    start = Clock::now();
    CardStack stack(*card);
    ASSERT_TRUE(stack.ready()) << stack.error();
    const double freshCard = ms(start);

    // The state files named here are not yet in the new folder, so this measures a start without
    // any personalised card.
    const testutil::TempDir blank;
    start = Clock::now();
    CardStack empty({blank.path() / "a.state", blank.path() / "b.state"}, nullptr);
    ASSERT_TRUE(empty.ready()) << empty.error();
    const double setUp = ms(start);

    const fs::path data = stack.dir() / "data.txt";
    std::ofstream(data) << "to be signed\n";
    start = Clock::now();
    const auto sign = stack.run(pkcs11Tool, {"--module", QString::fromStdString(stack.module()), "--slot-index", "0",
                                             "--login", "--pin", "1234", "--sign", "-m", "SHA256-RSA-PKCS", "--id",
                                             "01", "-i", QString::fromStdString(data.string()), "-o",
                                             QString::fromStdString((stack.dir() / "sig").string())});
    // Read straight after the tool ends, before the checks, so it includes starting pkcs11-tool,
    // the login and the signature.
    const double signature = ms(start);
    ASSERT_TRUE(sign.succeeded()) << sign.report() << sign.out;
    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(fs::file_size(stack.dir() / "sig"), 256u);

    PrivateCard onStack(stack);
    ASSERT_TRUE(onStack.ready()) << onStack.error();
    // The clock starts again only after the PrivateCard is made, so its preparation does not count
    // towards the library's initialisation.
    start = Clock::now();
    onStack.initLibrary();
    const double initialize = ms(start);

    std::printf("card stack timings (ms): set-up to cards present %.0f, personalisation (two cards) %.0f, "
                "fresh card from copies %.0f, pkcs11-tool --sign %.0f, C_Initialize %.1f\n",
                setUp, personalise, freshCard, signature, initialize);
    // The same numbers as printed, unrounded, go into gtest's report so that runs can be compared
    // by a program.
    RecordProperty("setup_ms", std::to_string(setUp));
    RecordProperty("personalise_ms", std::to_string(personalise));
    RecordProperty("fresh_card_ms", std::to_string(freshCard));
    RecordProperty("sign_ms", std::to_string(signature));
    RecordProperty("initialize_ms", std::to_string(initialize));
}

} // namespace
