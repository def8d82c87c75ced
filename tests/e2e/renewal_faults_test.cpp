// Faults during a renewal, each at its step: the process killed, the card failing a write, the
// network cut, the CA too slow; and a second renewal of the card while one runs. The renewal
// runs in a process of its own (kestrova-renewal-run) on a private card with a long PIN of its
// own, so that it can be killed from here; afterwards a new process reads the card, the next
// start of the program runs here, and every file the runs wrote is searched for the secrets.
#include "cuttingrelay.h"
#include "e2e_fixture.h"
#include "secretscan.h"

#include "app/recovery/renewallock.h"
#include "app/recovery/savedcertificates.h"
#include "certificates/certificate.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "res/strings.h"
#include "support/program.h"
#include "support/tracelog.h"
#include "ui/renewalenddlg.h"

#include <gmock/gmock.h>

#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// How long one renewal run may take, under sanitizers on a loaded machine too.
constexpr int kRunMs = 240000;

// Long and unlike anything in a hexadecimal dump, so that a scan for it means something.
const std::string kPin = "Kv-73915-pin-48260";

// The fault tests' card: the virtual card with kPin, made once per test program.
const testutil::VirtualCard* faultCard(std::string* error)
{
    static std::string failure;
    static const std::unique_ptr<testutil::VirtualCard> card = testutil::VirtualCard::make({}, &failure, kPin);
    *error = failure;
    return card.get();
}

std::string strippedSerial(std::string hex)
{
    while (hex.size() > 2 && hex.rfind("00", 0) == 0)
        hex.erase(0, 2);
    return hex;
}

std::string serialOf(const platform::CertContextPtr& certificate)
{
    return certificate ? strippedSerial(CCertificate(certificate).serialNumberHex()) : "?";
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// What the run in its own process did.
struct RunOutcome {
    bool killed = false;
    int exitCode = -1;
    std::string output; // its "dialog ..." lines
};

enum class Delivery {
    None,      // the CA issued nothing
    Kept,      // what the CA issued is on the card or saved
    AtCaOnly,  // the CA issued, but the answer never reached the program
};

class FaultTest;

// One fault at one step, and what must hold after it.
struct Fault {
    const char* name;
    std::function<void(FaultTest&)> arrange;
    std::function<bool(FaultTest&)> killWhen; // empty: the run ends by itself
    int exitCode;                             // when not killed
    Delivery delivery;
    int cardAfter;                            // certificate objects on the card after the fault
    int offered;                              // saved certificates offered at the next start
    bool notice;                              // the next start tells of an interrupted renewal
    std::string ending = {};                  // the last dialog line holds this
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class FaultTest : public RenewalTest {
public:
    void SetUp() override
    {
        RenewalTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        fs::create_directories(card->dir() / "run");
        fs::permissions(card->dir() / "run", fs::perms::owner_all);
        card->setEnv("XDG_RUNTIME_DIR", (card->dir() / "run").string());
        runWork = card->dir() / "work-run";
        fs::create_directories(runWork / "log");
        fs::copy_file(card->work() / "libp11.ini", runWork / "libp11.ini");
    }

    // On the card with the long PIN, made before the test's private TMPDIR is set, so that it
    // outlives the test.
    std::unique_ptr<testutil::PrivateCard> makeCard() override
    {
        std::string error;
        const testutil::VirtualCard* made = faultCard(&error);
        if (!made) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        return std::make_unique<testutil::PrivateCard>(*made);
    }

    void TearDown() override
    {
        relay.stop();
        proxy_.reset();
        RenewalTest::TearDown();
    }

    // The test CA offering TLS 1.2 at most.
    void startFaultCa(servicetest::TestCa::Settings settings = {})
    {
        settings.tls12 = true;
        startCa(settings);
    }

    // The CA behind `cut`, which spares the first `spare` connections (the check before
    // signing makes one): the service address names the relay.
    void startCutCa(CuttingRelay::Cut cut, int spare)
    {
        ASSERT_NO_FATAL_FAILURE(startFaultCa());
        std::string error;
        ASSERT_TRUE(relay.start(ca.port(), cut, error, spare)) << error;
        setUserValue("HTTPSServer", "https://localhost:" + std::to_string(relay.port())
                                        + "/caBA/CertificateServer/services/cserverSOAP");
    }

    // The run's card goes through the failure-injecting module with `items`.
    void injectInRun(const std::string& items)
    {
        std::ofstream(runWork / "libp11.ini", std::ios::trunc) << "[SmartCardDynLoad]\nLibrary1=" KESTROVA_INJECT_P11 "\n";
        runEnvironment_["KESTROVA_INJECT_TARGET"] = card->module();
        runEnvironment_["KESTROVA_INJECT"] = items;
    }

    // Through tinyproxy with Basic authentication, its password in the secret store.
    void throughProxy()
    {
        proxy_ = std::make_unique<servicetest::TinyProxy>();
        std::string error;
        ASSERT_TRUE(proxy_->start(card->dir() / "proxy", ca.port(), error)) << error;
        setUserNumber("EnableProxy", 1);
        setUserValue("ProxyName", "127.0.0.1");
        setUserNumber("ProxyPort", static_cast<unsigned>(proxy_->port()));
        setUserValue("ProxyUsername", servicetest::TinyProxy::user);
        ASSERT_EQ(writeSecret(std::string(kSettingsKeyPath) + "\\ProxyPassword", servicetest::TinyProxy::password),
                  SecretStatus::Ok);
    }

    void setRunEnvironment(const std::string& name, const std::string& value) { runEnvironment_[name] = value; }

    // Starts the renewal in a process of its own.
    void startRun(testutil::Program& run)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KESTROVA_RUN_PIN"), QString::fromStdString(kPin));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const auto& [name, value] : runEnvironment_)
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        testutil::ProgramOptions options;
        options.environment = environment;
        options.workingDirectory = runWork;
        ASSERT_TRUE(run.start(QStringLiteral(KESTROVA_RENEWAL_RUN), {}, options)) << run.end().problem;
    }

    // Runs the renewal to its end, or kills it (SIGKILL) as soon as `killWhen` holds.
    RunOutcome runRenewal(const std::function<bool(FaultTest&)>& killWhen)
    {
        testutil::Program process;
        startRun(process);
        if (!QTest::qWaitFor([&] { return !process.running() || (killWhen && killWhen(*this)); }, kRunMs))
            ADD_FAILURE() << "the renewal run neither ended nor reached the fault's moment within " << kRunMs / 1000
                          << " s";
        // At the fault's moment, or at the deadline.
        process.kill();
        const testutil::ProgramRun end = process.end();
        RunOutcome run;
        run.killed = end.crashed;
        run.exitCode = end.exitCode;
        run.output = end.out;
        return run;
    }

    std::string runTrace() const { return testutil::readFile(runWork / "log/trace.log"); }
    bool runTraceHas(const std::string& message, int times = 1) const { return countOf(runTrace(), message) >= times; }

    // Serials of the certificates the CA issued, from its log.
    std::set<std::string> issuedSerials() const
    {
        std::set<std::string> serials;
        const std::regex issued("issued req_(dsig|nrep): \\d+ bytes, serial ([0-9a-f]+)");
        for (const std::string& name : fileNamesIn(ca.logDir())) {
            const std::string log = testutil::readFile(ca.logDir() / name);
            for (std::sregex_iterator it(log.begin(), log.end(), issued), end; it != end; ++it)
                serials.insert(strippedSerial((*it)[2]));
        }
        return serials;
    }

    static std::set<std::string> serialsOn(const std::vector<CardObject>& objects)
    {
        std::set<std::string> serials;
        for (const CardObject& object : objects)
            serials.insert(serialOf(certificateOf(object)));
        return serials;
    }

    static std::set<std::string> savedSerials()
    {
        std::set<std::string> serials;
        for (const SavedCertificate& saved : savedCertificates())
            serials.insert(serialOf(saved.certificate));
        return serials;
    }

    // The program's next start on this card: with `notice`, the notice of an interrupted renewal
    // comes first and its text lands there; then `offered` saved certificates are offered and,
    // once confirmed, written; none offered, the main dialog stays alone. Returns the offer's text.
    std::string nextStart(int offered, std::string* notice = nullptr)
    {
        card->finalizeLibrary();
        std::string offer;
        CKestrovaDlg dlg;
        if (notice) {
            QTimer::singleShot(0, &dlg, [&] {
                answerNext<QMessageBox>("notice of the interrupted renewal", [&](QMessageBox* box) {
                    *notice = box->text().toStdString();
                    testutil::savePicture(box, "faults-interrupted-renewal-notice");
                    box->button(QMessageBox::Ok)->click();
                    QTimer::singleShot(0, &dlg, [&] { afterTheNotice(dlg, offered, offer); });
                });
            });
        } else {
            afterTheNotice(dlg, offered, offer);
        }
        dlg.DoModal();
        card->finalizeLibrary();
        return offer;
    }

    void afterTheNotice(CKestrovaDlg& dlg, int offered, std::string& offer)
    {
        if (offered > 0) {
            // Runs after this function returned: what it takes from here is copied or outlives it.
            QTimer::singleShot(0, &dlg, [&dlg, &offer, offered] {
                answerNext<QMessageBox>("offer to write the saved certificates", [&dlg, &offer, offered](QMessageBox* box) {
                    offer = box->text().toStdString();
                    // Each token written to asks for its PIN: here one token per certificate.
                    testutil::answerPins(offered, [&] {
                        answerNext<CRenewalEndDlg>("renewal-finished dialog", [&](CRenewalEndDlg* end) {
                            QTest::keyClick(end, Qt::Key_Escape);
                            QTimer::singleShot(0, &dlg, [&] { dlg.EndDialog(platform::IDCANCEL); });
                        });
                    }, QString::fromStdString(kPin));
                    box->button(QMessageBox::Ok)->click();
                });
            });
        } else {
            testutil::afterStartUp(dlg, [&dlg] {
                testutil::expectAloneOnTop(dlg);
                dlg.EndDialog(platform::IDCANCEL);
            });
        }
    }

    // Nothing the runs wrote holds the PIN, the proxy password or the client key's password.
    void expectNoSecrets() const
    {
        const std::vector<Secret> secrets = {{"user PIN", kPin},
                                             {"proxy password", servicetest::TinyProxy::password},
                                             {"client key password", pki->clientPassword}};
        EXPECT_THAT(secretsFoundIn({runWork / "log", card->work() / "log", card->userHive(), card->machineHive(), tmp,
                                    data / "kestrova", card->dir() / "run"},
                                   secrets),
                    IsEmpty());
    }

    CuttingRelay relay;
    fs::path runWork;

private:
    std::map<std::string, std::string> runEnvironment_;
    std::unique_ptr<servicetest::TinyProxy> proxy_;
};

class RenewalFaultTest : public FaultTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(RenewalFaultTest, NothingIssuedIsLostAndTheNextStartCompletesTheCard)
{
    const Fault& fault = GetParam();
    const std::vector<CardObject> before = cardObjects();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(fault.arrange(*this));

    const RunOutcome run = runRenewal(fault.killWhen);
    SCOPED_TRACE("run's dialogs:\n" + run.output + "run's trace:\n" + runTrace());
    if (fault.killWhen) {
        ASSERT_TRUE(run.killed) << "the run ended before the step";
    } else {
        ASSERT_FALSE(run.killed);
        EXPECT_EQ(run.exitCode, fault.exitCode);
        EXPECT_THAT(run.output, HasSubstr(fault.ending));
    }
    EXPECT_THAT(run.output, HasSubstr("dialog confirmation"));
    if (fault.ending.rfind("dialog unreachable", 0) == 0) {
        EXPECT_THAT(run.output, Not(HasSubstr("dialog pin"))) << "a PIN was asked for a renewal that cannot start";
    }
    if (relay.port() != 0) {
        EXPECT_TRUE(relay.cutDone()) << "the relay never broke the connection off";
    }

    // The card holds at least what it held before, as a new process reads it.
    const std::vector<CardObject> after = cardObjects();
    for (const CardObject& old : before)
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const CardObject& o) {
            return o.label == old.label && o.value == old.value && o.id == old.id;
        })) << old.label << " is gone";
    EXPECT_EQ(int(after.size()), fault.cardAfter);

    // Every certificate the CA issued is on the card or saved, unless it never left the CA.
    const std::set<std::string> issued = issuedSerials();
    std::set<std::string> kept = serialsOn(after);
    const std::set<std::string> saved = savedSerials();
    kept.insert(saved.begin(), saved.end());
    switch (fault.delivery) {
    case Delivery::None:
        EXPECT_THAT(issued, IsEmpty());
        EXPECT_THAT(saved, IsEmpty());
        break;
    case Delivery::Kept:
        ASSERT_EQ(issued.size(), 2u);
        for (const std::string& serial : issued)
            EXPECT_EQ(kept.count(serial), 1u) << serial << " was issued and is neither on the card nor saved";
        EXPECT_EQ(saved, issued);
        break;
    case Delivery::AtCaOnly:
        // The CA issued, the answer never came: only the CA has these certificates.
        ASSERT_EQ(issued.size(), 2u);
        for (const std::string& serial : issued)
            EXPECT_EQ(kept.count(serial), 0u) << serial;
        break;
    }

    // No temporary file is left, none in the saved folder either.
    EXPECT_THAT(temporaryFiles(), IsEmpty());
    for (const std::string& name : savedFiles())
        EXPECT_EQ(name.rfind(".saving-", 0), std::string::npos) << name;

    // The next start tells of a renewal broken off after its request went out, when nothing it
    // brought is saved, once; and it offers what the card lacks and writes it once the user
    // agrees. A run that failed before its request left the machine leaves nothing to tell.
    const bool interrupted = fault.notice;
    std::string notice;
    const std::string offer = nextStart(fault.offered, interrupted ? &notice : nullptr);
    if (interrupted) {
        EXPECT_THAT(notice, HasSubstr("Prije nove obnove obratite se podršci TRAVEN CA"));
        EXPECT_THAT(runTrace() + card->trace(),
                    HasSubstr("Interrupted renewal found: the call to the service started "));
    }
    EXPECT_EQ(countOf(offer, "\n• "), fault.offered) << offer;
    const std::vector<CardObject> completed = cardObjects();
    if (fault.delivery == Delivery::Kept) {
        ASSERT_EQ(completed.size(), 4u);
        EXPECT_EQ(serialsOn(completed).size(), 4u);
        for (const std::string& serial : issued)
            EXPECT_EQ(serialsOn(completed).count(serial), 1u) << serial;
        nextStart(0); // once on the card, nothing is offered again
    } else {
        EXPECT_EQ(completed.size(), 2u);
        nextStart(0); // told once
    }
    EXPECT_THAT(temporaryFiles(), IsEmpty());
    expectNoSecrets();
}

// Conditions to kill the run at.
std::function<bool(FaultTest&)> whenTraced(const std::string& message, int times = 1)
{
    return [message, times](FaultTest& t) { return t.runTraceHas(message, times); };
}

std::function<bool(FaultTest&)> whenCaIssued()
{
    return [](FaultTest& t) { return fs::exists(t.ca.logDir() / "request-001.txt"); };
}

std::vector<Fault> faults()
{
    const std::string creating = "Creating certificate object with C_CreateObject call...";
    // The write of `n`-th certificate holds still until the run is killed there.
    const auto holdWrite = [](int n) {
        return [n](FaultTest& t) {
            t.startFaultCa();
            t.injectInRun("wait=C_CreateObject:" + std::to_string(n) + ":" + (t.card->dir() / "never").string());
        };
    };
    // The call's connection broken at `at`; the check before signing passes, or, with no
    // connection spared, is broken itself.
    const auto cut = [](CuttingRelay::Cut at, int spare = 1) {
        return [at, spare](FaultTest& t) { t.startCutCa(at, spare); };
    };
    // The CA answers after `seconds`.
    const auto slowCa = [](int seconds) {
        return [seconds](FaultTest& t) {
            servicetest::TestCa::Settings settings;
            settings.mode = "slow";
            settings.delay = seconds;
            t.startFaultCa(settings);
        };
    };
    // The card refuses the `n`-th certificate write and the write in its place once the old
    // one is off (the old one goes back).
    const auto failWrite = [](int n) {
        return [n](FaultTest& t) {
            t.startFaultCa();
            t.injectInRun("failnth=C_CreateObject:" + std::to_string(n) + ":0x6;failnth=C_CreateObject:"
                          + std::to_string(n + 1) + ":0x6");
        };
    };
    // What went on the card is told first.
    const std::string refusedWrite = "dialog message-box [Greška] Pametna kartica nije prihvatila upis nove digitalne "
                                     "potvrde.\\n\\nNa karticu je upisano:\\n• ";
    const std::string noTls = "Zaštićenu vezu sa serverom „localhost“ nije bilo moguće uspostaviti.";
    return {
        // Signed, and the call not yet through: the relay holds the connection it accepted, in
        // the TLS handshake.
        {"KilledAfterSigning", cut(CuttingRelay::Cut::Hold),
         [](FaultTest& t) { return t.runTraceHas("Calling certificate renewal service at") && t.relay.cutDone(); }, 0,
         Delivery::None, 2, 0, false},
        {"KilledDuringTheCall", slowCa(600), whenCaIssued(), 0, Delivery::AtCaOnly, 2, 0, true},
        {"KilledAfterTheAnswerWasSaved",
         [holdWrite](FaultTest& t) {
             holdWrite(1)(t);
             t.throughProxy();
         },
         whenTraced(creating), 0, Delivery::Kept, 2, 2, false},
        {"KilledBetweenTheTwoCardWrites", holdWrite(2), whenTraced(creating, 2), 0, Delivery::Kept, 3, 1, false},
        {"CardFailsTheFirstWrite", failWrite(1), {}, 1, Delivery::Kept, 3, 1, false, refusedWrite + "neporecivost"},
        {"CardFailsTheSecondWrite", failWrite(2), {}, 1, Delivery::Kept, 3, 1, false, refusedWrite + "digitalni potpis"},
        // The check before signing finds no service: nothing is signed, the main window stays.
        {"NetworkCutBeforeSigning", cut(CuttingRelay::Cut::AtConnect, 0), {}, 2, Delivery::None, 2, 0, false,
         "dialog unreachable [Greška] Obnova digitalne potvrde nije započeta"},
        {"NetworkCutAtConnect", cut(CuttingRelay::Cut::AtConnect), {}, 1, Delivery::None, 2, 0, false,
         noTls + "\\n\\n"},
        {"NetworkCutInTheTlsHandshake", cut(CuttingRelay::Cut::InHandshake), {}, 1, Delivery::None, 2, 0, false,
         noTls + "\\n\\n"},
        // The connection timeout of the handshake runs out.
        {"TlsHandshakeNeverCompletes", cut(CuttingRelay::Cut::Hold), {}, 1, Delivery::None, 2, 0, false,
         noTls + "\\n\\n"},
        {"NetworkCutWhileSending", cut(CuttingRelay::Cut::WhileSending), {}, 1, Delivery::None, 2, 0, true,
         "Veza sa serverom „localhost“ je uspostavljena, ali server nije odgovorio.\\n\\n"},
        {"NetworkCutWhileReceiving", cut(CuttingRelay::Cut::WhileReceiving), {}, 1, Delivery::AtCaOnly, 2, 0, true,
         "dialog server-error"},
        // Twice the 30 seconds the program waits for an answer.
        {"CaAnswersTooSlowly", slowCa(60), {}, 1, Delivery::AtCaOnly, 2, 0, true, "timed out (30 sec max recv delay)"},
    };
}

INSTANTIATE_TEST_SUITE_P(Renewal, RenewalFaultTest, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// A second renewal of the card while one is running: the second is refused at once, touches
// nothing, and does not offer what the first has saved but not yet written.
TEST_F(FaultTest, ASecondRenewalOfTheCardIsRefusedWhileOneRuns)
{
    ASSERT_NO_FATAL_FAILURE(startFaultCa());
    const fs::path go = card->dir() / "go";
    injectInRun("wait=C_CreateObject:1:" + go.string());
    testutil::Program first;
    ASSERT_NO_FATAL_FAILURE(startRun(first));
    // The first has saved both certificates and holds at its first card write.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return runTraceHas("Creating certificate object with C_CreateObject call...") || !first.running(); },
        kRunMs));
    ASSERT_TRUE(runTraceHas("Creating certificate object with C_CreateObject call..."))
        << "the first run did not reach its first card write within " << kRunMs / 1000 << " s: " << first.end().out
        << runTrace();

    std::string refusal;
    {
        CKestrovaDlg dlg;
        testutil::afterStartUp(dlg, [&] {
            // Saved, not on the card, and still not offered: the first is writing them.
            testutil::expectAloneOnTop(dlg);
            answerConfirmation(QMessageBox::Ok, [&] {
                answerNext<QMessageBox>("the refusal", [&](QMessageBox* box) {
                    refusal = box->text().toStdString();
                    EXPECT_EQ(box->windowTitle(), QStringLiteral("Obavijest"));
                    testutil::savePicture(box, "faults-second-renewal-refused");
                    box->button(QMessageBox::Ok)->click();
                    QTimer::singleShot(0, &dlg, [&] {
                        // Back in Ready: "&Obnovi" can be pressed again.
                        EXPECT_TRUE(dlg.item(platform::IDOK)->isEnabled());
                        dlg.EndDialog(platform::IDCANCEL);
                    });
                });
            });
            pressRenew(dlg);
        });
        dlg.DoModal();
    }
    card->finalizeLibrary();
    EXPECT_THAT(refusal, HasSubstr("već je u toku u drugom prozoru programa"));
    const std::vector<std::string> second = card->traceMessages();
    EXPECT_TRUE(testutil::messagesFollow(second, {"Saved certificates not offered: another renewal of this card is running",
                                                  "Let's do some renewal business\\.\\.\\.",
                                                  "Renewal refused: another renewal of this card is running \\(.*\\.lock\\)"}));
    EXPECT_FALSE(testutil::messagesFollow(second, {"Loading provider .*"})) << "the second went on";
    EXPECT_EQ(cardObjects().size(), 2u);

    // The first goes on and completes the card.
    std::ofstream(go).put('\n');
    ASSERT_TRUE(first.waitForEnd(kRunMs)) << "the first run did not end within " << kRunMs / 1000 << " s";
    const testutil::ProgramRun firstEnd = first.end();
    EXPECT_EQ(firstEnd.problem, "");
    EXPECT_EQ(firstEnd.exitCode, 0) << firstEnd.out;
    EXPECT_EQ(cardObjects().size(), 4u);
    EXPECT_FALSE(ca.logged(1, "txt").empty());
    EXPECT_EQ(ca.logged(2, "txt"), "") << "one request, from the first only";
    nextStart(0);
    expectNoSecrets();
}

// Two locks of one card in one process: the second is refused while the first lives, and the
// card is free again once it is gone; another card has a lock of its own.
TEST_F(FaultTest, TheRenewalLockIsHeldPerCard)
{
    const platform::CertContextPtr one = card->certificate("dsig");
    const platform::CertContextPtr other = card->certificate("nrep");
    {
        const RenewalLock first(one);
        ASSERT_TRUE(first.acquired());
        EXPECT_EQ(first.path().rfind((card->dir() / "run/kestrova/renewal-").string(), 0), 0u) << first.path();
        EXPECT_FALSE(RenewalLock(one).acquired());
        EXPECT_TRUE(RenewalLock(other).acquired());
        struct stat info {};
        ASSERT_EQ(stat(first.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(RenewalLock(one).acquired());

    // Without a runtime directory the locks live in the data directory.
    testutil::ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(renewalLockDirectory(), (data / "kestrova").string());
}

// Copies of `text` in `bytes`, as it is (also without its first byte, as a moved short
// std::string leaves it) and in UTF-16 (as Qt holds texts). `jsonCopies` counts those that lie
// as Qt's parsed JSON keeps a text, its length as a 64-bit number before it: what is left of
// reading a settings file that holds the text, beyond the program's reach.
int copiesIn(const std::string& bytes, const std::string& text, int& jsonCopies)
{
    std::string wide;
    for (const char c : text)
        wide += std::string{c, '\0'};
    std::string length(8, '\0');
    length[0] = static_cast<char>(text.size());
    int copies = 0;
    jsonCopies = 0;
    for (const std::string& form : {text.substr(1), wide})
        for (std::size_t at = bytes.find(form); at != std::string::npos; at = bytes.find(form, at + 1)) {
            if (form != wide && at >= 9 && bytes.compare(at - 9, 8, length) == 0 && bytes[at - 1] == text[0])
                ++jsonCopies;
            else
                ++copies;
        }
    return copies;
}

// Without a secret store a plain-text proxy password still takes the renewal through the
// proxy, and its settings file becomes the user's alone. With KESTROVA_COUNT_SECRET_COPIES=1 the
// copies of the password left in the program's memory once the run is over are counted in a
// core taken with gcore, as a reviewer would (a measure of minutes, so not in every run).
TEST_F(FaultTest, APlainProxyPasswordWithoutASecretStoreServesAndItsFileIsTheUsersAlone)
{
    const bool countCopies = std::getenv("KESTROVA_COUNT_SECRET_COPIES") != nullptr;
    if (access(servicetest::TinyProxy::path, X_OK) != 0)
        FAIL() << "tinyproxy is not installed (Debian package tinyproxy)";
    if (countCopies && access("/usr/bin/gcore", X_OK) != 0)
        FAIL() << "gcore is not installed (Debian package gdb)";
    ASSERT_NO_FATAL_FAILURE(startFaultCa());
    ASSERT_NO_FATAL_FAILURE(throughProxy());
    ASSERT_EQ(deleteSecret(std::string(kSettingsKeyPath) + "\\ProxyPassword"), SecretStatus::Ok);
    plantPlainProxyPassword();
    const fs::path hive = card->userHive() / "kestrova/registry/Software/Traven.json";
    ASSERT_NE(fs::status(hive).permissions() & fs::perms::others_read, fs::perms::none);
    // No store answers the run: its client key then needs no password.
    const std::string key = (card->dir() / "open-client.pem").string();
    const std::string command = "openssl pkey -in '" + pki->file("client.key") + "' -passin pass:'" + pki->clientPassword
        + "' > '" + key + "' && cat '" + pki->file("client.pem") + "' >> '" + key + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    configureCredentials(key, pki->file("ca.pem"), std::nullopt);
    setRunEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (card->dir() / "no-bus").string());
    if (countCopies) {
        // Held once it is over, so that its memory can be read.
        setRunEnvironment("KESTROVA_RUN_HOLD", "1");
        testutil::Program run;
        startRun(run);
        std::string line;
        while (run.running() && line.rfind("held", 0) != 0)
            line = run.readLine(kRunMs);
        ASSERT_EQ(line, "held renewed") << runTrace();
        const std::string pid = std::to_string(run.pid());
        const std::string core = (card->dir() / "core").string();
        const std::string dump = "gcore -o '" + core + "' " + pid + " > '" + core + ".log' 2>&1";
        const int dumped = std::system(dump.c_str());
        ASSERT_EQ(dumped, 0) << dump << testutil::readFile(core + ".log");
        const std::string memory = testutil::readFile(core + "." + pid);
        fs::remove(core + "." + pid);
        ASSERT_GT(memory.size(), 1000000u) << testutil::readFile(core + ".log");
        // A measure, not a check: Qt's JSON code copies the texts of every settings file it reads
        // and frees them unwiped, as many as the heap happens to keep (12 in all before, 1 to 9 now).
        int jsonCopies = 0;
        const int copies = copiesIn(memory, servicetest::TinyProxy::password, jsonCopies);
        std::printf("Copies of the proxy password in the memory of the renewal's process after it: %d, and %d as "
                    "Qt's parsed JSON keeps texts\n", copies, jsonCopies);
        run.kill();
    } else {
        EXPECT_EQ(runRenewal({}).exitCode, 0) << runTrace();
    }

    EXPECT_THAT(testutil::readFile(hive), HasSubstr(servicetest::TinyProxy::password));
    EXPECT_EQ(fs::status(hive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(runTraceHas("Using proxy username: kestrova"));
}

// The program may not dump core: a PIN or a password may be in its memory at any time.
TEST(CoreDumps, TheProgramIsNotDumpable)
{
    testutil::TempDir dir;
    testutil::ProgramOptions options;
    options.environment = QProcessEnvironment::systemEnvironment();
    options.environment->insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KESTROVA_DUMPABLE_PROBE));
    options.environment->insert(QStringLiteral("KESTROVA_DUMPABLE_PROBE"), QString::fromStdString((dir.path() / "probe").string()));
    options.environment->insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(dir.str()));
    // The probe is not sanitized; the sanitized program must still take it.
    options.environment->insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0:detect_leaks=0"));
    const testutil::ProgramRun run =
        testutil::runProgram(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--check-expiry")}, options);
    ASSERT_EQ(run.problem, "") << "kestrova --check-expiry: " << run.report();
    EXPECT_EQ(run.exitCode, 3) << run.out; // nothing recorded
    // Dumpable as any process starts, not once the program runs.
    EXPECT_EQ(testutil::readFile(dir.path() / "probe"), "start=1 end=0");
}

} // namespace
