// `kestrova --diagnose`: one report for support, without a display, whose exit code names the
// first check that failed while the later checks still run; no password shows in it.
#include "e2e_fixture.h"

#include "app/recovery/interruptedrenewal.h"
#include "app/recovery/savedcertificates.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "service/credentials.h"
#include "support/program.h"
#include "support/tracelog.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sys/socket.h>
#include <thread>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::Not;

namespace {

const char* const kProxyPassword = "proxy-lozinka-7Hq2";
const std::string kModuleLine = "2. PKCS#11 modul: ";
const std::string kCardLine = "3. Čitači i kartice: ";
const std::string kCertificatesLine = "4. Digitalne potvrde imaoca: ";
const std::string kSettingsLine = "5. Postavke: ";
const std::string kCredentialsLine = "6. Podaci za vezu sa servisom: ";
const std::string kConnectionLine = "7. Veza sa servisom: ";
const std::string kProviderLine = "8. Potpisivanje zahtjeva: ";
const std::string kInterruptedLine = "9. Prekinuta obnova: ";

class DiagnoseTest;

struct DiagnoseCase {
    const char* name;
    std::function<void(DiagnoseTest&)> arrange; // before the run; the test CA runs already
    int exitCode;
    std::vector<std::string> lines; // whole lines the report holds
    std::vector<std::string> texts; // parts of it
};

class DiagnoseTest : public RenewalTest, public testing::WithParamInterface<DiagnoseCase> {
public:
    fs::path workingDirectory; // the fixture's TearDown removes the proxy password again
    // Runs the program as the user whose p11-kit registry the test wrote (p11-kit reads none
    // for root); the private secret store is then out of its reach.
    bool asRegistryUser = false;
};

TEST_P(DiagnoseTest, ReportsEachCheckAndExitsWithTheFirstFailure)
{
    const DiagnoseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startCa());
    // A proxy that is set but off, with its password stored: the report says only that it is.
    setUserValue("ProxyName", "proxy.example");
    setUserValue("ProxyUsername", "kestrova");
    ASSERT_EQ(writeSecret(proxyPasswordSecretName(kSettingsKeyPath), kProxyPassword), SecretStatus::Ok);
    workingDirectory = card->work();
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this));

    // The run's own trace lines: those after what the log held before.
    const fs::path traceFile = workingDirectory / "log/trace.log";
    fs::create_directories(traceFile.parent_path());
    const std::size_t traceBefore = fs::exists(traceFile) ? testutil::readFile(traceFile.string()).size() : 0;

    testutil::ProgramOptions options;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.timeoutMs = 120000;
    if (asRegistryUser) {
        testutil::giveToRegistryUser(card->dir());
        options.inChild = testutil::becomeRegistryUser;
    }
    const testutil::ProgramRun run =
        testutil::runProgram(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--diagnose")}, options);
    ASSERT_EQ(run.problem, "") << run.report();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const std::vector<std::string> trace =
        testutil::traceMessages(testutil::readFile(traceFile.string()).substr(traceBefore));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), "---------- Application entry ---------");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), trace.front()), 1);

    // Every check in its order, each with one verdict line.
    std::size_t last = 0;
    for (const char* heading : {"== 1. Verzija programa ==", "== 2. PKCS#11 modul ==",
                                       "== 3. Čitači i kartice ==", "== 4. Digitalne potvrde imaoca ==",
                                       "== 5. Postavke ==", "== 6. Podaci za vezu sa servisom ==",
                                       "== 7. Veza sa servisom ==", "== 8. Potpisivanje zahtjeva ==",
                                       "== 9. Prekinuta obnova =="}) {
        const std::size_t at = run.out.find("\n" + std::string(heading) + "\n");
        ASSERT_NE(at, std::string::npos) << heading << "\n" << run.out;
        EXPECT_GT(at, last) << heading;
        last = at;
    }
    EXPECT_THAT(run.out, HasSubstr("\nKestrova " KESTROVA_VERSION "\n1. Verzija programa: OK\n"));
    for (const std::string& line : c.lines)
        EXPECT_THAT(run.out, HasSubstr("\n" + line + "\n")) << run.out;
    for (const std::string& text : c.texts)
        EXPECT_THAT(run.out, HasSubstr(text)) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.exitCode == 0 ? "\nUkupno: OK\n" : "\nUkupno: GREŠKA " + std::to_string(c.exitCode) + "\n"));

    // Where the passwords are, never what they are.
    if (!asRegistryUser) {
        EXPECT_THAT(run.out, HasSubstr("\nProxyPassword: pohranjena (spremište lozinki)\n"));
        EXPECT_THAT(run.out, HasSubstr("\nClientKeyPassword: pohranjena (spremište lozinki)\n"));
    }
    for (const std::string& secret : {pki->clientPassword, std::string(kProxyPassword)}) {
        EXPECT_THAT(run.out, Not(HasSubstr(secret)));
        EXPECT_THAT(run.err, Not(HasSubstr(secret)));
    }
}

void injecting(DiagnoseTest& t, const std::string& items)
{
    t.card->useInjectingModule(items);
}

const DiagnoseCase kCases[] = {
    {"AllGood", [](DiagnoseTest&) {}, 0,
     {kModuleLine + "OK", kCardLine + "OK", kCertificatesLine + "OK", kSettingsLine + "OK", kCredentialsLine + "OK",
      kConnectionLine + "OK", kProviderLine + "OK", kInterruptedLine + "OK", "Faza: veza uspostavljena",
      "Davalac potpisa: \"Personal CSP\"", "EnableProxy = 0 (izvor: zadano)",
      "ProxyName = \"proxy.example\" (izvor: korisnik)", "ReminderDays = 30 (izvor: zadano)"},
     {"\nPokušan: ./libp11.ini: ", ": loaded\n", "\nUčitan: ", "\nPotvrda imaoca (slot ",
      "\n  Namjena ključa: digitalSignature\n", "\n  Namjena ključa: nonRepudiation\n", "CKF_TOKEN_INITIALIZED",
      "CKF_LOGIN_REQUIRED", "(izvor: računar)\n",
      "\nPoruka: Veza sa serverom za obnovu digitalne potvrde je uspješno uspostavljena.\n"}},
    // No libp11.ini, no built-in candidate and only p11-kit's trust module registered: the
    // checks without the card still run.
    {"NoModule",
     [](DiagnoseTest& t) {
         t.workingDirectory = t.card->dir() / "empty";
         fs::create_directories(t.workingDirectory);
         testutil::writeP11KitRegistry(t.card->userHive(), {});
         t.asRegistryUser = true;
     },
     10,
     {kModuleLine + "GREŠKA 10: nijedan PKCS#11 modul nije učitan", kCardLine + "NIJE PROVJERENO: nema PKCS#11 modula",
      kCertificatesLine + "NIJE PROVJERENO: kartica nije pročitana"},
     {"\nPokušan: built-in: ", "\nPokušan: p11-kit registry: ", ": skipped: trust-anchor module\n"}},
    {"NoCard", [](DiagnoseTest& t) { injecting(t, "slots=0"); }, 11,
     {kModuleLine + "OK", kCardLine + "GREŠKA 11: nijedan čitač nema karticu", "Slotova s karticom: 0",
      kConnectionLine + "OK"},
     {}},
    // SoftHSM2 with no token made: one slot whose token is not initialised.
    {"BlankToken",
     [](DiagnoseTest& t) {
         const fs::path blank = t.card->dir() / "blank";
         fs::create_directories(blank / "tokens");
         std::ofstream(blank / "softhsm2.conf") << "directories.tokendir = " << (blank / "tokens").string()
                                                << "\nobjectstore.backend = file\nlog.level = ERROR\n";
         t.card->setEnv("SOFTHSM2_CONF", (blank / "softhsm2.conf").string());
     },
     11, {kCardLine + "GREŠKA 11: nijedna kartica nije inicijalizirana", kCertificatesLine + "NIJE PROVJERENO: kartica nije pročitana", kConnectionLine + "OK"}, {}},
    {"PinLocked", [](DiagnoseTest& t) { injecting(t, "tokenflags=0x40000"); }, 11, // CKF_USER_PIN_LOCKED
     {kCardLine + "GREŠKA 11: PIN kartice u slotu 0 je blokiran", kCertificatesLine + "OK"},
     {"CKF_USER_PIN_LOCKED"}},
    // A PKCS#11 error that would end the program fails the card's check instead.
    {"CardError", [](DiagnoseTest& t) { injecting(t, "fail=C_GetSlotList:0x30"); }, 11, // CKR_DEVICE_ERROR
     {kCardLine + "GREŠKA 11: kartica se ne može pročitati", kCertificatesLine + "NIJE PROVJERENO: kartica nije pročitana",
      kConnectionLine + "OK"},
     {"slotCount: C_GetSlotList error: 0x0030"}},
    {"NoSignatureCertificate", [](DiagnoseTest& t) { t.card->removeCertificate(t.card->certificate("dsig")); }, 12,
     {kCardLine + "OK", kCertificatesLine + "GREŠKA 12: na kartici nema potvrde za digitalni potpis",
      kConnectionLine + "OK"},
     {}},
    // The machine's hive is there but no hive: the service's files are not set then either.
    {"MachineSettingsUnreadable",
     [](DiagnoseTest& t) {
         // Beside the providers' key, whose first name the registry spells "SOFTWARE".
         fs::path hive;
         for (const auto& entry : fs::recursive_directory_iterator(t.card->machineHive()))
             if (entry.path().filename() == "Traven.json")
                 hive = entry.path();
         ASSERT_FALSE(hive.empty());
         std::ofstream(hive) << "{ nije";
         ASSERT_EQ(testutil::readFile(hive.string()), "{ nije");
     },
     13,
     {kSettingsLine + "GREŠKA 13: postavke (računar) se ne mogu pročitati",
      kCredentialsLine + "GREŠKA 14: podaci za zaštićenu vezu sa servisom se ne mogu koristiti"},
     {"nije ispravnog oblika", "ClientKeyFile = \"\" (izvor: zadano)"}},
    {"KeyFileMissing",
     [](DiagnoseTest& t) {
         t.configureCredentials((t.card->dir() / "missing.pem").string(), t.pki->file("ca.pem"), t.pki->clientPassword);
     },
     14,
     {kCertificatesLine + "OK", kCredentialsLine + "GREŠKA 14: podaci za zaštićenu vezu sa servisom se ne mogu koristiti",
      kConnectionLine + "GREŠKA 15: servis nije dostupan", "Faza: podaci za zaštićenu vezu"},
     {"missing.pem\", cannot be found"}},
    {"ServiceUnreachable",
     [](DiagnoseTest& t) {
         t.setUserValue("HTTPSServer", "https://127.0.0.1:" + std::to_string(servicetest::freePort())
                                           + "/caBA/CertificateServer/services/cserverSOAP");
     },
     15, {kCredentialsLine + "OK", kConnectionLine + "GREŠKA 15: servis nije dostupan", "Faza: TCP veza"},
     {"HTTPSServer = \"https://127.0.0.1:", "(izvor: korisnik)"}},
    // A wrong PIN now may lock the card: the card's check says so, the later checks still pass.
    {"PinCountLow", [](DiagnoseTest& t) { injecting(t, "tokenflags=0x10000"); }, 16, // CKF_USER_PIN_COUNT_LOW
     {kCardLine + "GREŠKA 16: PIN kartice u slotu 0 ima još malo pokušaja", kCertificatesLine + "OK",
      kProviderLine + "OK", kInterruptedLine + "OK"},
     {"CKF_USER_PIN_COUNT_LOW"}},
    {"PinFinalTry", [](DiagnoseTest& t) { injecting(t, "tokenflags=0x20000"); }, 16, // CKF_USER_PIN_FINAL_TRY
     {kCardLine + "GREŠKA 16: PIN kartice u slotu 0 ima još samo jedan pokušaj: pogrešan PIN ga blokira",
      kCertificatesLine + "OK"},
     {"CKF_USER_PIN_FINAL_TRY"}},
    // A renewed certificate the CA issued, saved but never written onto the card.
    {"SavedNotOnCard",
     [](DiagnoseTest& t) {
         const platform::Bytes renewed = signingtest::issueCertificate(t.card->certificate("dsig"), 0x80, t.pki->file("ca.pem"),
                                                             t.pki->file("ca.key"));
         std::string error;
         ASSERT_FALSE(saveRenewedCertificate(platform::createCertificateContext(renewed.data(), renewed.size()),
                                             SavedKind::DigitalSignature, error)
                          .empty())
             << error;
     },
     17,
     {kCardLine + "OK",
      kCertificatesLine + "GREŠKA 17: na računaru su sačuvane nove digitalne potvrde koje nisu upisane na karticu",
      kConnectionLine + "OK", kInterruptedLine + "OK"},
     {"\nSačuvana, nije na kartici: "}},
    // One saved for this card's key that does not fit its slot (another holder's name) is no
    // renewed certificate of this card.
    {"SavedMisfit",
     [](DiagnoseTest& t) {
         const platform::Bytes misfit = reissue(t.card->certificate("dsig"), {.holder = "Mallory Other"});
         std::string error;
         ASSERT_FALSE(saveRenewedCertificate(platform::createCertificateContext(misfit.data(), misfit.size()),
                                             SavedKind::DigitalSignature, error)
                          .empty())
             << error;
     },
     0, {kCertificatesLine + "OK"}, {}},
    // The renewal's request went out and its answer never came in; the mark stays for the next start.
    {"InterruptedRenewal",
     [](DiagnoseTest& t) {
         markRenewalCallStarted(t.card->certificate("dsig"));
         ASSERT_TRUE(renewalCallStartedAt(t.card->certificate("dsig")).has_value());
     },
     19,
     {kCertificatesLine + "OK", kProviderLine + "OK",
      kInterruptedLine
          + "GREŠKA 19: obnova je prekinuta nakon slanja zahtjeva; ovjeritelj je možda već izdao nove potvrde"},
     {"\nZahtjev za obnovu poslan: "}},
    // The machine's hive without the signing provider: a renewal could not sign its requests.
    {"ProviderMissing",
     [](DiagnoseTest& t) {
         fs::path providers;
         for (const auto& entry : fs::recursive_directory_iterator(t.card->machineHive()))
             if (entry.is_regular_file() && testutil::readFile(entry.path().string()).find("Providers")
                                                 != std::string::npos)
                 providers = entry.path();
         ASSERT_FALSE(providers.empty());
         fs::remove(providers);
     },
     18,
     {kCardLine + "OK", kConnectionLine + "OK",
      kProviderLine + "GREŠKA 18: davalac potpisa nije registrovan na računaru", kInterruptedLine + "OK"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Diagnose, DiagnoseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DiagnoseCase>& info) { return info.param.name; });

// Every file below `root` with its content; the trace left out.
std::map<std::string, std::string> filesBelow(const fs::path& root)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && it->path().filename() != "trace.log")
            files[it->path().string()] = testutil::readFile(it->path());
    return files;
}

// What the report prints of the service address and of what a proxy sent: no password that
// the address carries, no control character of the proxy's; and the diagnosis changes nothing,
// not even a plain-text proxy password it would otherwise move into the secret store.
using DiagnoseSafetyTest = RenewalTest;

TEST_F(DiagnoseSafetyTest, ShowsNoAddressPasswordNorAPeersControlsAndWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(startCa());
    const std::string secret = "adresa-tajna-9Zq";
    setUserValue("HTTPSServer", "https://kestrova:" + secret + "@localhost:" + std::to_string(ca.port())
                                    + "/caBA/CertificateServer/services/cserverSOAP");
    // A proxy that asks for credentials with terminal control sequences in its challenge.
    servicetest::RecordingProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m\"\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_GT(proxy.port(), 0);
    setUserNumber("EnableProxy", 1);
    setUserValue("ProxyName", "127.0.0.1");
    setUserNumber("ProxyPort", unsigned(proxy.port()));
    setUserValue("ProxyUsername", "kestrova");
    setUserValue("ProxyPassword", kProxyPassword); // plain text, the store holding none
    const fs::path traceFile = card->work() / "log/trace.log";
    fs::create_directories(traceFile.parent_path());
    const std::size_t traceBefore = fs::exists(traceFile) ? testutil::readFile(traceFile.string()).size() : 0;
    const std::vector<fs::path> places = {card->dir()};
    std::map<std::string, std::string> before;
    for (const fs::path& place : places)
        before.merge(filesBelow(place));

    testutil::ProgramOptions options;
    options.environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        options.environment->remove(QString::fromLatin1(name));
    options.workingDirectory = card->work();
    options.timeoutMs = 120000;
    const testutil::ProgramRun run =
        testutil::runProgram(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--diagnose")}, options);
    proxy.finish();
    ASSERT_EQ(run.problem, "") << run.report();
    EXPECT_EQ(run.exitCode, 15) << run.out;

    const std::string trace = testutil::readFile(traceFile.string()).substr(traceBefore);
    EXPECT_THAT(run.out, HasSubstr("\nFaza: prijava na proxy server\n"));
    EXPECT_THAT(run.out, HasSubstr("\\x1b]0;owned\\x07\\x1b[2J\\u009b31m"));
    EXPECT_THAT(run.out, HasSubstr("\nHTTPSServer = \"https://localhost:" + std::to_string(ca.port()) + "/"));
    EXPECT_THAT(run.out, HasSubstr("\nProxyPassword: nije pohranjena (spremište lozinki), i u datoteci postavki\n"));
    for (const std::string& text : {run.out, run.err, trace}) {
        EXPECT_THAT(text, Not(HasSubstr(secret)));
        EXPECT_THAT(text, Not(HasSubstr(kProxyPassword)));
        for (const char control : {'\x1b', '\x07'})
            EXPECT_EQ(text.find(control), std::string::npos) << int(control);
        EXPECT_THAT(text, Not(HasSubstr("\xc2\x9b")));
    }
    std::map<std::string, std::string> after;
    for (const fs::path& place : places)
        after.merge(filesBelow(place));
    EXPECT_EQ(after, before);
    std::string stored;
    EXPECT_EQ(readSecret(proxyPasswordSecretName(kSettingsKeyPath), stored), SecretStatus::NotFound);
}

// The usage lists the option, which takes no argument; the manual page names its exit codes.
TEST(DiagnoseCommandLine, IsListedTakesNoArgumentAndItsCodesAreDocumented)
{
    testutil::TempDir work;
    testutil::ProgramOptions options;
    options.workingDirectory = work.path();
    const testutil::ProgramRun help = testutil::runProgram(QStringLiteral(KESTROVA_EXECUTABLE), {"--help"}, options);
    ASSERT_TRUE(help.succeeded()) << help.report();
    EXPECT_THAT(help.out, HasSubstr("\n  --diagnose       ispisuje izvještaj za podršku"));
    const testutil::ProgramRun extra =
        testutil::runProgram(QStringLiteral(KESTROVA_EXECUTABLE), {"--diagnose", "sve"}, options);
    EXPECT_EQ(extra.exitCode, 64) << extra.report();
    EXPECT_EQ(extra.out, "");
    EXPECT_THAT(extra.err, HasSubstr("kestrova: --diagnose ne prima argumente (višak: sve)"));

    const std::string manual = testutil::readFile(KESTROVA_SOURCE_DIR "/dist/kestrova.1.in");
    EXPECT_THAT(manual, HasSubstr("\n.B kestrova \\-\\-diagnose\n"));
    const std::string exitStatus = manual.substr(manual.find(".SH EXIT STATUS"));
    for (const char* code : {"\n.B 10\n", "\n.B 11\n", "\n.B 12\n", "\n.B 13\n", "\n.B 14\n", "\n.B 15\n",
                             "\n.B 16\n", "\n.B 17\n", "\n.B 18\n", "\n.B 19\n"})
        EXPECT_THAT(exitStatus, HasSubstr(code));
}

} // namespace
