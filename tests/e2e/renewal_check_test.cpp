// Reaching the service. Before anything is signed, a renewal tries the connection its call
// will make, by the stages of "Provjeri vezu"; when that fails, the holder is told what failed
// and what to do, no PIN is asked and the main window stays. A call that fails after the PINs
// names its stage above the technical detail, and marks the renewal as interrupted only when
// its request went out. While the CA is slow, the windows keep answering.
#include "cuttingrelay.h"
#include "e2e_fixture.h"

#include "app/recovery/interruptedrenewal.h"
#include "app/renewal/renewaltexts.h"
#include "app/renewalprogress.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "res/strings.h"
#include "support/tracelog.h"
#include "ui/renewalenddlg.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace {

const std::string kNotStarted = "Obnova digitalne potvrde nije započeta jer veza sa serverom za obnovu nije "
                                "uspjela. Ništa nije potpisano i kartica je ostala kakva je bila.\n\n";
const std::string kAskTheAdministrator = "Obratite se administratoru.";
const std::string kCheckTheProxy = "Provjerite podatke o proxy serveru u prozoru „Postavke“ i isprobajte ih dugmetom "
                                   "„Provjeri vezu“. Ako ne znate ispravne podatke, obratite se administratoru.";
const std::string kCheckTheNetwork = "Ako ovaj računar izlazi na internet preko proxy servera, provjerite njegove "
                                     "podatke u prozoru „Postavke“ i isprobajte vezu dugmetom „Provjeri vezu“. Ako veza ni "
                                     "tada ne uspije, obratite se administratoru.";

std::string endpointAt(const std::string& hostPort)
{
    return "https://" + hostPort + "/caBA/CertificateServer/services/cserverSOAP";
}

class CheckTest : public RenewalTest {
public:
    void TearDown() override
    {
        relay.stop();
        RenewalTest::TearDown();
    }

    // The proxy on, with these settings.
    void proxySettings(const std::string& host, unsigned port, const std::string& user = "")
    {
        setUserNumber("EnableProxy", 1);
        setUserValue("ProxyName", host);
        setUserNumber("ProxyPort", port);
        setUserValue("ProxyUsername", user);
    }

    // tinyproxy in front of the CA, with Basic authentication and `password` in the secret store.
    void throughProxy(const std::string& password)
    {
        if (access(servicetest::TinyProxy::path, X_OK) != 0)
            FAIL() << "tinyproxy is not installed (Debian package tinyproxy; scripts/setup installs it)";
        std::string error;
        ASSERT_TRUE(proxy.start(card->dir() / "proxy", ca.port(), error)) << error;
        proxySettings("127.0.0.1", unsigned(proxy.port()), servicetest::TinyProxy::user);
        ASSERT_EQ(writeSecret(std::string(kSettingsKeyPath) + "\\ProxyPassword", password), SecretStatus::Ok);
    }

    // The CA behind a relay that breaks the call's connection at `cut`; the check passes.
    void startCutCa(CuttingRelay::Cut cut)
    {
        servicetest::TestCa::Settings settings;
        settings.tls12 = true; // records that show the handshake, the request and the answer
        ASSERT_NO_FATAL_FAILURE(startCa(settings));
        std::string error;
        ASSERT_TRUE(relay.start(ca.port(), cut, error, 1)) << error;
        setUserValue("HTTPSServer", endpointAt("localhost:" + std::to_string(relay.port())));
    }

    int requestsAtCa() const
    {
        int requests = 0;
        for (const std::string& name : fileNamesIn(ca.logDir()))
            requests += fs::path(name).extension() == ".txt";
        return requests;
    }

    // Client credentials from a self-signed certificate, which the CA does not take.
    void strangerCredentials()
    {
        const std::string dir = card->dir().string();
        const std::string command = "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -subj /CN=Stranger "
            "-addext extendedKeyUsage=clientAuth -days 1 -passout pass:'" + pki->clientPassword
            + "' -keyout stranger.key -out stranger.pem 2>/dev/null && cat stranger.key stranger.pem > stranger-bundle.pem";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        configureCredentials(dir + "/stranger-bundle.pem", pki->file("ca.pem"), pki->clientPassword);
    }

    // Whether the next start would tell of an interrupted renewal of this card (after runWorkflow).
    bool markedAsInterrupted() { return renewalCallStartedAt(cardAfterRun.certificates.front().certificate).has_value(); }

    servicetest::TinyProxy proxy;
    CuttingRelay relay;
};

// One way the check before signing fails, and what the holder is told.
struct Unreachable {
    const char* name;
    std::function<void(CheckTest&)> arrange;
    std::string stage;              // the stage as the trace names it
    std::string detail;             // a piece of the technical account, in the trace
    std::vector<std::string> told;  // pieces of what the holder reads
    bool connects = true;           // the check got as far as trying the connection
};

void PrintTo(const Unreachable& c, std::ostream* out)
{
    *out << c.name;
}

class UnreachableTest : public CheckTest, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(UnreachableTest, NothingIsSignedAndTheHolderIsToldWhatToDo)
{
    const Unreachable& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
    if (IsSkipped())
        return;

    ScriptedRenewalUi ui;
    const RenewalEnd end = runWorkflow(ui, 0); // a PIN dialog fails the test
    EXPECT_EQ(end.kind, RenewalEnd::Unreachable);
    ASSERT_EQ(ui.shown.size(), 1u) << "the holder is told once";
    const ScriptedRenewalUi::Shown& shown = ui.shown.front();
    EXPECT_EQ(shown.kind, "message-box");
    EXPECT_EQ(shown.caption, loadString(StringId::Error));
    EXPECT_TRUE(shown.warning);
    EXPECT_THAT(shown.text, StartsWith(kNotStarted));
    for (const std::string& piece : c.told)
        EXPECT_THAT(shown.text, HasSubstr(piece));
    EXPECT_EQ(ui.steps, c.connects ? std::vector<std::string>{kStepCheckingConnection} : std::vector<std::string>{});

    // Nothing signed, nothing sent, nothing marked, the card as it was.
    const std::vector<std::string> trace = card->traceMessages();
    EXPECT_TRUE(testutil::messagesFollow(trace, {"Checking the connection to .* before signing",
                                                 "Connection check: " + testutil::regexLiteral(c.stage) + "\\. [\\s\\S]*"}));
    EXPECT_THAT(testutil::readFile(card->work() / "log/trace.log"), HasSubstr(c.detail));
    for (const char* absent : {"pcDScert not NULL", "Encoding and signing .*", "Calling certificate renewal service at .*"})
        EXPECT_FALSE(testutil::messagesFollow(trace, {absent})) << absent;
    EXPECT_EQ(requestsAtCa(), 0);
    // Nor did the check send a request of any method.
    EXPECT_EQ(ca.counts().requests, 0) << ca.requestsLog();
    EXPECT_FALSE(markedAsInterrupted());
    EXPECT_EQ(cardObjects().size(), 2u);
    EXPECT_THAT(temporaryFiles(), IsEmpty());
}

std::vector<Unreachable> unreachables()
{
    const auto withCredentials = [](std::function<void(CheckTest&)> configure) {
        return [configure](CheckTest& t) {
            t.startCa();
            configure(t);
        };
    };
    const std::string credentials = "Vezu nije moguće uspostaviti: podaci za zaštićenu vezu sa serverom (ključ "
                                    "programa, njegova lozinka ili potvrde ovjeritelja) nisu ispravno podešeni. "
                                    "Obratite se administratoru.";
    return {
        {"ServiceRefusesTheConnection",
         [](CheckTest& t) { t.setUserValue("HTTPSServer", endpointAt("localhost:" + std::to_string(servicetest::freePort()))); },
         "TCP connection", "Connection refused", {") je odbio vezu ili nije odgovorio na vrijeme.", kCheckTheNetwork}},
        {"ServiceNameUnknown", [](CheckTest& t) { t.setUserValue("HTTPSServer", endpointAt("kestrova-test.invalid")); },
         "name lookup", "kestrova-test.invalid cannot be resolved",
         {"Server „kestrova-test.invalid“ nije pronađen. Provjerite vezu s internetom.", kCheckTheNetwork}},
        {"ServerFromAnotherCa",
         [](CheckTest& t) {
             t.startCa();
             t.configureCredentials(t.pki->file("client-bundle.pem"), t.pki->file("other-ca.pem"), t.pki->clientPassword);
         },
         "server certificate", "not trusted",
         {"Digitalna potvrda servera „localhost“ nije pouzdana ili ne glasi na taj server.", kAskTheAdministrator}},
        {"ServerNamesAnotherHost",
         [](CheckTest& t) {
             servicetest::TestCa::Settings settings;
             settings.serverCert = "wronghost";
             t.startCa(settings);
         },
         "server certificate",
         "does not name the host localhost",
         {"Digitalna potvrda servera „localhost“ nije pouzdana ili ne glasi na taj server.", kAskTheAdministrator}},
        // Under TLS 1.3 the CA refuses the client certificate after the client's side of the
        // handshake: the check, which sends no request, learns it from the CA's reply to its close.
        {"ClientCertificateRefused",
         [](CheckTest& t) {
             t.startCa();
             ASSERT_NO_FATAL_FAILURE(t.strangerCredentials());
         },
         "TLS handshake", "most likely it does not accept the client certificate",
         {"Zaštićenu vezu sa serverom „localhost“ nije bilo moguće uspostaviti."}},
        {"ClientCertificateRefusedInTls12",
         [](CheckTest& t) {
             servicetest::TestCa::Settings settings;
             settings.tls12 = true;
             t.startCa(settings);
             ASSERT_NO_FATAL_FAILURE(t.strangerCredentials());
         },
         "TLS handshake", "The TLS handshake with localhost:",
         {"Zaštićenu vezu sa serverom „localhost“ nije bilo moguće uspostaviti."}},
        {"ProxyEnabledWithoutHost",
         [](CheckTest& t) {
             t.startCa();
             t.proxySettings("", 8080, "nobody");
         },
         "name lookup", "No proxy server name is given.", {"Upišite ime proxy servera.", kCheckTheProxy}},
        {"ProxyPortWhereNothingListens",
         [](CheckTest& t) {
             t.startCa();
             t.proxySettings("127.0.0.1", unsigned(servicetest::freePort()));
         },
         "TCP connection", "Connection refused",
         {"Proxy server „127.0.0.1“ (ulaz ", ") je odbio vezu ili nije odgovorio na vrijeme.", kCheckTheProxy}},
        {"ProxyRefusesTheCredentials",
         [](CheckTest& t) {
             t.startCa();
             t.throughProxy("kriva");
         },
         "proxy authentication", "did not accept the user name and password",
         {"Proxy server „127.0.0.1“ traži prijavu: korisničko ime i lozinka nisu prihvaćeni.", kCheckTheProxy}},
        // Ports are 16 bits wide: the stored number is named as it is, never taken modulo 65536.
        {"ProxyPortAbove65535",
         [](CheckTest& t) {
             t.startCa();
             t.proxySettings("127.0.0.1", 99999);
         },
         "port", "The proxy port 99999 is not a TCP port",
         {"Ulaz 99999 proxy servera „127.0.0.1“ nije ispravan: ulaz mora biti broj od 1 do 65535.", kCheckTheProxy}},
        {"ProxyPortFrom2To31",
         [](CheckTest& t) {
             t.startCa();
             t.proxySettings("127.0.0.1", 2147483648u);
         },
         "port", "The proxy port 2147483648 is not a TCP port",
         {"Ulaz 2147483648 proxy servera „127.0.0.1“ nije ispravan", kCheckTheProxy}},
        {"ProxyPortZero",
         [](CheckTest& t) {
             t.startCa();
             t.proxySettings("127.0.0.1", 0);
         },
         "port", "The proxy port 0 is not a TCP port", {"Ulaz 0 proxy servera „127.0.0.1“ nije ispravan"}},
        {"ServicePortAbove65535", [](CheckTest& t) { t.setUserValue("HTTPSServer", endpointAt("localhost:99999")); },
         "port", "names the port 99999, which is not a TCP port",
         {"Adresa servera za obnovu digitalne potvrde navodi ulaz 99999, a ulaz mora biti broj od 1 do 65535. "
          "Obratite se administratoru."}},
        {"ClientKeyFileMissing",
         withCredentials([](CheckTest& t) {
             t.configureCredentials((t.card->dir() / "absent.pem").string(), t.pki->file("ca.pem"), t.pki->clientPassword);
         }),
         "client credentials", "ClientKeyFile", {credentials}, false},
        {"ClientKeyFileNotPem",
         withCredentials([](CheckTest& t) {
             std::ofstream(t.card->dir() / "key.der") << "\x30\x82 not pem";
             t.configureCredentials((t.card->dir() / "key.der").string(), t.pki->file("ca.pem"), t.pki->clientPassword);
         }),
         "client credentials", "is not a PEM file", {credentials}, false},
        {"KeyOfAnotherCertificate",
         withCredentials([](CheckTest& t) {
             std::ofstream(t.card->dir() / "mixed.pem")
                 << testutil::readFile(t.pki->file("client.key")) << testutil::readFile(t.pki->file("server.pem"));
             t.configureCredentials((t.card->dir() / "mixed.pem").string(), t.pki->file("ca.pem"), t.pki->clientPassword);
         }),
         "client credentials", "does not belong to its certificate", {credentials}, false},
        {"NoKeyPassword",
         withCredentials([](CheckTest& t) {
             t.configureCredentials(t.pki->file("client-bundle.pem"), t.pki->file("ca.pem"), std::nullopt);
         }),
         "client credentials", "no password for it is stored", {credentials}, false},
        {"WrongKeyPassword",
         withCredentials([](CheckTest& t) {
             t.configureCredentials(t.pki->file("client-bundle.pem"), t.pki->file("ca.pem"), std::string("wrong"));
         }),
         "client credentials", "does not decrypt", {credentials}, false},
        {"CaFileMissing",
         withCredentials([](CheckTest& t) {
             t.configureCredentials(t.pki->file("client-bundle.pem"), (t.card->dir() / "absent-ca.pem").string(),
                                    t.pki->clientPassword);
         }),
         "client credentials", "CaCertificateFile", {credentials}, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Renewal, UnreachableTest, ::testing::ValuesIn(unreachables()),
                         [](const ::testing::TestParamInfo<Unreachable>& info) { return std::string(info.param.name); });

// Through the real windows: the confirmation, then the message, then the main window in Ready.
TEST_F(CheckTest, TheMainWindowStaysReadyWithNothingSigned)
{
    setUserValue("HTTPSServer", endpointAt("localhost:" + std::to_string(servicetest::freePort())));
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string caption, text;
    withMainDialog([&](CKestrovaDlg& dlg) {
        answerNext<QMessageBox>("confirmation (string 23)", [&](QMessageBox* box) {
            answerNext<QMessageBox>("the renewal did not start", [&](QMessageBox* told) {
                icon = told->icon();
                caption = told->windowTitle().toStdString();
                text = told->text().toStdString();
                testutil::savePicture(told, "check-service-unreachable");
                told->button(QMessageBox::Ok)->click();
            });
            box->button(QMessageBox::Ok)->click();
        });
        pressRenew(dlg);
        // Back in Ready, nothing more on top: "&Obnovi" can be pressed again.
        EXPECT_EQ(QApplication::activeModalWidget(), &dlg);
        EXPECT_TRUE(dlg.item(platform::IDOK)->isEnabled());
        EXPECT_FALSE(dlg.item(1020)->isEnabled());
    });
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(caption, loadString(StringId::Error));
    EXPECT_THAT(text, StartsWith(kNotStarted));
    EXPECT_THAT(text, HasSubstr(kCheckTheNetwork));
    EXPECT_FALSE(testutil::messagesFollow(card->traceMessages(), {"Encoding and signing .*"}));
}

// A call that fails after the PINs, its stage, and whether the renewal stays marked as
// interrupted for the next start.
struct CallFailure {
    const char* name;
    std::function<void(CheckTest&, ScriptedRenewalUi&)> arrange;
    std::string reached; // the Bosnian line above the technical detail begins so
    std::string fault;   // a piece of the runtime's account below it
    bool sent;           // the request started going out
    bool marked;         // the next start tells of an interrupted renewal
};

void PrintTo(const CallFailure& c, std::ostream* out)
{
    *out << c.name;
}

class CallFailureTest : public CheckTest, public ::testing::WithParamInterface<CallFailure> {};

TEST_P(CallFailureTest, NamesTheStageAndMarksOnlyARequestThatWentOut)
{
    const CallFailure& c = GetParam();
    ScriptedRenewalUi ui;
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this, ui));
    if (IsSkipped())
        return;

    const RenewalEnd end = runWorkflow(ui);
    EXPECT_EQ(end.kind, RenewalEnd::Failed);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown.front().kind, "server-error");
    const std::string& detail = ui.shown.front().text;
    const std::size_t lineEnd = detail.find("\r\n\r\n");
    ASSERT_NE(lineEnd, std::string::npos) << detail;
    EXPECT_THAT(detail.substr(0, lineEnd), StartsWith(c.reached));
    EXPECT_THAT(detail.substr(lineEnd), HasSubstr(c.fault));
    EXPECT_EQ(testutil::messagesFollow(card->traceMessages(), {"Sending the renewal request over the connection made"}), c.sent);
    EXPECT_EQ(markedAsInterrupted(), c.marked);
    EXPECT_EQ(cardObjects().size(), 2u);
    // The check before the PINs sent no request: what reached the CA is the call's POST.
    EXPECT_EQ(ca.counts().requests, ca.counts().posts) << ca.requestsLog();
    EXPECT_LE(ca.counts().posts, 1) << ca.requestsLog();
}

std::vector<CallFailure> callFailures()
{
    const auto cut = [](CuttingRelay::Cut at) {
        return [at](CheckTest& t, ScriptedRenewalUi&) { t.startCutCa(at); };
    };
    const std::string noTls = "Zaštićenu vezu sa serverom „localhost“ nije bilo moguće uspostaviti.";
    return {
        {"CutAtConnect", cut(CuttingRelay::Cut::AtConnect), noTls, "Detail: SSL/TLS handshake failed", false, false},
        {"CutInTheTlsHandshake", cut(CuttingRelay::Cut::InHandshake), noTls, "Detail: SSL/TLS handshake failed", false,
         false},
        {"CutWhileSending", cut(CuttingRelay::Cut::WhileSending),
         "Veza sa serverom „localhost“ je uspostavljena, ali server nije odgovorio.", "fault", true, true},
        // The proxy answered the check, then went away while the PINs were typed.
        {"ProxyGoneAfterTheCheck",
         [](CheckTest& t, ScriptedRenewalUi& ui) {
             t.startCa();
             ASSERT_NO_FATAL_FAILURE(t.throughProxy(servicetest::TinyProxy::password));
             ui.onStep = [&t](const std::string& step) {
                 if (step == kStepSigning)
                     t.proxy.stop();
             };
         },
         "Proxy server „127.0.0.1“ (ulaz ", "connect failed in tcp_connect()", false, false},
        {"ServiceFault",
         [](CheckTest& t, ScriptedRenewalUi&) {
             servicetest::TestCa::Settings settings;
             settings.mode = "fault11";
             t.startCa(settings);
         },
         "Veza sa serverom „localhost“ je uspostavljena, ali je server odgovorio porukom o grešci.",
         "SOAP 1.1 fault: SOAP-ENV:Server", true, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Renewal, CallFailureTest, ::testing::ValuesIn(callFailures()),
                         [](const ::testing::TestParamInfo<CallFailure>& info) { return std::string(info.param.name); });

// The progress window of a run, as far as the test can see it.
RenewalProgress* progressWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* progress = qobject_cast<RenewalProgress*>(widget); progress && progress->isVisible())
            return progress;
    return nullptr;
}

// Every text the progress window's step line was painted with, in order, once each.
class StepPainting : public QObject {
public:
    StepPainting() { qApp->installEventFilter(this); }
    ~StepPainting() override { qApp->removeEventFilter(this); }
    std::vector<std::string> steps;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->objectName() == QStringLiteral("step"))
            if (auto* label = qobject_cast<QLabel*>(watched); label && qobject_cast<RenewalProgress*>(label->window())) {
                const std::string text = label->text().toStdString();
                if (steps.empty() || steps.back() != text)
                    steps.push_back(text);
            }
        return false;
    }
};

// Counts the paint events of one widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

TEST_F(CheckTest, WhileTheCaIsSlowTheWindowsAnswerAndTheProgressWindowStays)
{
    // The call's connection is held in the TLS handshake until the test lets it go on.
    ASSERT_NO_FATAL_FAILURE(startCutCa(CuttingRelay::Cut::Hold));
    StepPainting painted;
    bool checked = false;
    withMainDialog([&](CKestrovaDlg& dlg) {
        PaintCounter mainWindow(&dlg);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            RenewalProgress* progress = progressWindow();
            if (checked || !relay.cutDone() || !progress || progress->step() != kStepContactingCa)
                return;
            checked = true;
            // The main window repaints while the call waits.
            const int before = mainWindow.paints;
            dlg.update();
            EXPECT_TRUE(QTest::qWaitFor([&] { return mainWindow.paints > before; }, 10000))
                << "the main window did not repaint within 10 s";
            // Neither Escape nor the close box ends the progress window.
            QTest::keyClick(progress, Qt::Key_Escape);
            EXPECT_TRUE(progress->isVisible()) << "Escape closed the progress window";
            EXPECT_FALSE(progress->close());
            EXPECT_TRUE(progress->isVisible()) << "the close box closed the progress window";
            testutil::savePicture(progress, "progress-contacting-ca");
            relay.release();
        });
        poll.start(10);
        renew<CRenewalEndDlg>(dlg, "renewal-finished dialog", [](CRenewalEndDlg* end) { QTest::keyClick(end, Qt::Key_Escape); });
        EXPECT_FALSE(dlg.item(platform::IDOK)->isEnabled()) << "the renewal did not end renewed";
    });
    EXPECT_TRUE(checked) << "the call was never seen waiting";
    EXPECT_EQ(painted.steps, (std::vector<std::string>{kStepCheckingConnection, kStepSigning, kStepContactingCa,
                                                        kStepWritingCard, kStepRestartingCardSoftware}));
}

} // namespace
