#include "app/renewal/carddata.h"
#include "app/renewal/certificateinstall.h"
#include "app/expiry/expirycheck.h"
#include "app/expiry/expiryrecord.h"
#include "app/kestrovadlg.h"
#include "certificates/certificate.h"
#include "config/configuration.h"
#include "platform/registry/registry.h"
#include "support/maindialog.h"
#include "support/privatebus.h"
#include "support/program.h"
#include "support/test_util.h"
#include "support/tracelog.h"
#include "support/virtualcard.h"
#include "support/testcerts.h"
#include "support/signingtest.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QPainter>
#include <QPixmap>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using platform::CertContextPtr;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;

const QStringList kActions = {"default", "Pokreni program Kestrova", "kestrova", "Pokreni program Kestrova"};

// ---------------------------------------------------------------------------------------
// Helpers

CertContextPtr contextOf(const platform::Bytes& der)
{
    return platform::createCertificateContext(der.data(), der.size());
}

// A certificate of the test CA for the holder, with the given key usage, serial and end.
CertContextPtr certificate(const char* keyUsage, std::vector<unsigned char> serial, const QDateTime& notAfter,
                           const std::string& holder = "Amra Begić")
{
    testcerts::Spec spec;
    spec.subject = {{"GN", "Amra"}, {"SN", "Begić"}, {"CN", holder}};
    spec.serial = std::move(serial);
    spec.keyUsage = keyUsage;
    spec.notAfter = notAfter.toUTC().toString(QStringLiteral("yyyyMMddHHmmss'Z'")).toStdString();
    const auto x509 = testcerts::make(spec);
    return contextOf(testcerts::der(x509.get()));
}

// A time (UTC) of the day `days` from today; the checks below run in UTC.
QDateTime dayIn(int days, QTime at = QTime(12, 0))
{
    return QDateTime(QDateTime::currentDateTimeUtc().date().addDays(days), at, Qt::UTC);
}

std::string todayUtc()
{
    return QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toStdString();
}

std::optional<RegistryValue> userValue(const std::string& path, const char* name)
{
    RegistryKey key;
    RegistryValue value;
    if (key.open(RegistryRoot::CurrentUser, path) != platform::RegistrySuccess
        || key.queryValue(name, value) != platform::RegistrySuccess)
        return std::nullopt;
    return value;
}

void setUserValue(const std::string& path, const char* name, const RegistryValue& value)
{
    RegistryKey key;
    ASSERT_EQ(key.create(RegistryRoot::CurrentUser, path), platform::RegistrySuccess);
    ASSERT_EQ(key.setValue(name, value), platform::RegistrySuccess);
}

// The user's and the machine's settings in directories of the test's own.
class Settings {
public:
    Settings()
        : user_("XDG_CONFIG_HOME", (dir.path() / "user").string()),
          machine_("XDG_CONFIG_DIRS", (dir.path() / "machine").string())
    {
    }
    // A number under the machine's settings key, as an administrator installs it.
    void setMachineNumber(const char* name, std::uint32_t value)
    {
        const fs::path file = dir.path() / "machine/kestrova/registry/Software/Traven.json";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "{\"Vovire\": {\"" << name << "\": " << value << "}}\n";
    }
    testutil::TempDir dir;

private:
    testutil::ScopedEnv user_;
    testutil::ScopedEnv machine_;
};

} // namespace

// A desktop notification service as the test runs it: records what it is asked to show and
// answers each notification as the test tells it.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString appName, icon, summary, body;
        QStringList actions;
    };
    std::vector<Shown> shown;
    std::vector<uint> withdrawn;
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};
    // What happens once a notification is up; by default the holder dismisses it.
    std::function<void(NotificationService&, uint)> answer = [](NotificationService& service, uint id) {
        emit service.NotificationClosed(id, 2);
    };

    bool registerOn(QDBusConnection& bus)
    {
        return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
            && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& appName, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int)
    {
        shown.push_back({appName, icon, summary, body, actions});
        const uint id = static_cast<uint>(shown.size()) + 40;
        // After the reply, as a real service answers.
        QTimer::singleShot(0, this, [this, id] { answer(*this, id); });
        return id;
    }
    void CloseNotification(uint id)
    {
        withdrawn.push_back(id);
        emit NotificationClosed(id, 3);
    }

signals:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);
    void ActivationToken(uint id, const QString& activationToken);
};

namespace {

// The environment of a check as the timer starts it: no display, UTC, no session bus unless
// `busAddress` names one, the settings of this process.
QProcessEnvironment checkEnvironment(const fs::path& runtimeDir, const QString& busAddress = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    // Where a session bus would be found without an address: an empty directory.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtimeDir.string()));
    if (!busAddress.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    return environment;
}

// Runs `kestrova --check-expiry` while this process keeps serving its bus.
testutil::ProgramRun runCheck(const QProcessEnvironment& environment, const fs::path& workingDirectory)
{
    testutil::ProgramOptions options;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.serveEvents = true;
    options.timeoutMs = 120000;
    const testutil::ProgramRun run =
        testutil::runProgram(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--check-expiry")}, options);
    // A check that never ends, or crashes, fails the test instead of hanging it.
    EXPECT_EQ(run.problem, "");
    return run;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------
// Days left as the holder reads them

TEST(ExpiryText, CountsCalendarDaysInTheLocalZoneWithTheBosnianNumberForms)
{
    testutil::ScopedEnv zone("TZ", "Europe/Sarajevo");
    // Noon on the day before the clocks go forward (30 March 2025).
    const QDateTime now(QDate(2025, 3, 29), QTime(12, 0), Qt::LocalTime);
    const struct {
        QDateTime notAfter;
        const char* text;
    } cases[] = {
        {now, "ističe danas"},
        {now.addSecs(3600), "ističe danas"},
        {QDateTime(QDate(2025, 3, 30), QTime(0, 30), Qt::LocalTime), "ističe sutra"},
        // 46.5 hours away, but two calendar days.
        {QDateTime(QDate(2025, 3, 31), QTime(11, 30), Qt::LocalTime), "ističe za 2 dana"},
        {now.addDays(4), "ističe za 4 dana"},
        {now.addDays(5), "ističe za 5 dana"},
        {now.addDays(11), "ističe za 11 dana"},
        {now.addDays(21), "ističe za 21 dan"},
        {now.addDays(22), "ističe za 22 dana"},
        {now.addDays(30), "ističe za 30 dana"},
        {now.addDays(101), "ističe za 101 dan"},
        {now.addDays(111), "ističe za 111 dana"},
        {now.addSecs(-3600), "istekla je danas"},
        {QDateTime(QDate(2025, 3, 28), QTime(23, 0), Qt::LocalTime), "istekla je jučer"},
        {now.addDays(-2), "istekla je prije 2 dana"},
        {now.addDays(-21), "istekla je prije 21 dana"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expiryText(c.notAfter.toSecsSinceEpoch(), now.toSecsSinceEpoch()), c.text)
            << c.notAfter.toString(Qt::ISODate).toStdString();
}

// ---------------------------------------------------------------------------------------
// The record

TEST(ExpiryRecord, KeepsOfEachKindTheCertificateThatEndsLast)
{
    Settings settings;
    const QDateTime early(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime late(QDate(2029, 6, 30), QTime(9, 30), Qt::UTC);
    const auto oldSignature = certificate("digitalSignature", {0x11}, early);
    const auto oldNonRepudiation = certificate("nonRepudiation", {0x12}, early);
    const auto newSignature = certificate("digitalSignature", {0x0a, 0x21}, late);
    const auto encipherment = certificate("keyEncipherment", {0x31}, late.addYears(5));
    recordCardCertificates({oldSignature, oldNonRepudiation, newSignature, encipherment});

    CertificateRecord record = readCertificateRecord();
    EXPECT_EQ(record.holder, "Amra Begić");
    ASSERT_EQ(record.certificates.size(), 2u);
    EXPECT_EQ(record.certificates[0].kind, "DigitalSignature");
    EXPECT_EQ(record.certificates[0].serialNumber, "0a21");
    EXPECT_EQ(record.certificates[0].keyUsage, 0x80u);
    EXPECT_EQ(record.certificates[0].notAfter, late.toSecsSinceEpoch());
    EXPECT_EQ(record.certificates[1].kind, "NonRepudiation");
    EXPECT_EQ(record.certificates[1].serialNumber, "12");
    EXPECT_EQ(record.certificates[1].keyUsage, 0x40u);
    EXPECT_EQ(record.certificates[1].notAfter, early.toSecsSinceEpoch());
    const auto stored = userValue(std::string(kCertificateRecordKeyPath) + "\\DigitalSignature", "NotAfter");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text, "2029-06-30T09:30:00Z");

    // A card without a non-repudiation certificate leaves none recorded.
    recordCardCertificates({newSignature});
    record = readCertificateRecord();
    ASSERT_EQ(record.certificates.size(), 1u);
    EXPECT_EQ(record.certificates[0].serialNumber, "0a21");

    // Written certificates count where they end later than the recorded one of their kind.
    recordWrittenCertificates({certificate("digitalSignature", {0x19}, early.addYears(1)),
                               certificate("nonRepudiation", {0x22}, early)});
    record = readCertificateRecord();
    ASSERT_EQ(record.certificates.size(), 2u);
    EXPECT_EQ(record.certificates[0].serialNumber, "0a21");
    EXPECT_EQ(record.certificates[1].serialNumber, "22");
    recordWrittenCertificates({nullptr, certificate("nonRepudiation", {0x23}, late)});
    EXPECT_EQ(readCertificateRecord().certificates.at(1).serialNumber, "23");
}

// ---------------------------------------------------------------------------------------
// kestrova --check-expiry

struct CheckCase {
    const char* name;
    std::optional<int> signatureDays; // days from today; nothing: not recorded
    std::optional<int> nonRepudiationDays;
    std::optional<std::uint32_t> userPeriod;
    std::optional<std::uint32_t> machinePeriod;
    int exitCode;
    const char* summary; // null: no notification
    std::vector<std::string> bodyHas;
    std::vector<std::string> bodyLacks;
    QTime at = QTime(12, 0); // the certificates' time of day
};

class ExpiryCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start";
        ASSERT_TRUE(service.registerOn(bus.connection()));
        fs::create_directories(runtime());
        fs::create_directories(work());
    }

    void record(std::optional<int> signatureDays, std::optional<int> nonRepudiationDays,
                const std::string& holder = "Amra Begić", QTime at = QTime(12, 0))
    {
        std::vector<CertContextPtr> certificates;
        if (signatureDays)
            certificates.push_back(certificate("digitalSignature", {0x0a, 0x11}, dayIn(*signatureDays, at), holder));
        if (nonRepudiationDays)
            certificates.push_back(certificate("nonRepudiation", {0x0a, 0x12}, dayIn(*nonRepudiationDays, at), holder));
        recordCardCertificates(certificates);
    }

    testutil::ProgramRun check() { return runCheck(checkEnvironment(runtime(), bus.address()), work()); }
    fs::path runtime() const { return settings.dir.path() / "runtime"; }
    fs::path work() const { return settings.dir.path() / "work"; }

    Settings settings;
    testutil::PrivateBus bus;
    NotificationService service;
};

TEST_P(ExpiryCheck, AnswersWithItsExitCodeAndTheNotification)
{
    const CheckCase& c = GetParam();
    record(c.signatureDays, c.nonRepudiationDays, "Amra Begić", c.at);
    if (c.userPeriod)
        setUserValue(kSettingsKeyPath, kReminderDaysValue, RegistryValue::fromNumber(*c.userPeriod));
    if (c.machinePeriod)
        settings.setMachineNumber(kReminderDaysValue, *c.machinePeriod);

    const testutil::ProgramRun run = check();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Nothing to remind of: one line says so. A reminder goes to the desktop alone.
    const std::uint32_t period = c.userPeriod.value_or(c.machinePeriod.value_or(kDefaultReminderDays));
    if (c.exitCode == kExpiryNothingRecorded)
        EXPECT_EQ(run.out, "Nema zapisanih digitalnih potvrda: pokrenite program Kestrova s pametnom karticom u čitaču.\n");
    else if (c.exitCode == kExpiryNothingDue)
        EXPECT_EQ(run.out, "Obnova još nije potrebna: nijedna digitalna potvrda ne ističe u narednih "
                               + std::to_string(period) + " dana.\n");
    else
        EXPECT_EQ(run.out, "");
    if (!c.summary) {
        EXPECT_TRUE(service.shown.empty());
        EXPECT_FALSE(userValue(kCertificateRecordKeyPath, kLastReminderValue));
        return;
    }
    ASSERT_EQ(service.shown.size(), 1u);
    const auto& shown = service.shown.front();
    EXPECT_EQ(shown.appName, "Kestrova");
    EXPECT_EQ(shown.summary.toStdString(), c.summary);
    EXPECT_EQ(shown.actions, kActions);
    const std::string body = shown.body.toStdString();
    EXPECT_TRUE(body.starts_with("Imaoc: Amra Begić\n")) << body;
    for (const auto& part : c.bodyHas)
        EXPECT_TRUE(contains(body, part)) << part << "\nin:\n" << body;
    for (const auto& part : c.bodyLacks)
        EXPECT_FALSE(contains(body, part)) << part << "\nin:\n" << body;
    const auto last = userValue(kCertificateRecordKeyPath, kLastReminderValue);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, todayUtc());
}

const CheckCase kCheckCases[] = {
    {"FarOff", 400, 400, {}, {}, kExpiryNothingDue, nullptr, {}, {}},
    {"WithinTheDefaultPeriod", 12, 12, {}, {}, kExpiryDueSoon, "Digitalne potvrde uskoro ističu",
     {"\nDigitalna potvrda za digitalni potpis, serijski br. 0a11, ističe za 12 dana (",
      "\nDigitalna potvrda za neporecivost, serijski br. 0a12, ističe za 12 dana (",
      "\nObnovite ih programom Kestrova prije isteka: istekle potvrde više nije moguće obnoviti."},
     {"istekla je", "novu pametnu karticu"}},
    {"OneKindWithinThePeriod", 12, 400, {}, {}, kExpiryDueSoon, "Digitalna potvrda uskoro ističe",
     {"za digitalni potpis, serijski br. 0a11, ističe za 12 dana", "\nObnovite je programom Kestrova"},
     {"neporecivost"}},
    {"EndsToday", 0, 0, {}, {}, kExpiryDueSoon, "Digitalne potvrde uskoro ističu", {"ističe danas"}, {},
     QTime(23, 59, 59)},
    {"Expired", -3, -3, {}, {}, kExpiryExpired, "Digitalne potvrde su istekle",
     {"za digitalni potpis, serijski br. 0a11, istekla je prije 3 dana (",
      "\nIstekle potvrde se ne mogu obnoviti: novu pametnu karticu naručite lično kod ovjeritelja."},
     {"Obnovite"}},
    {"OneExpiredOneDue", -1, 5, {}, {}, kExpiryExpired, "Digitalna potvrda je istekla",
     {"istekla je jučer", "ističe za 5 dana", "\nObnovite je", "\nIstekla potvrda se ne može obnoviti"}, {}},
    {"OutsideTheUsersPeriod", 12, 12, 7, {}, kExpiryNothingDue, nullptr, {}, {}},
    {"WithinTheMachinesPeriod", 40, 40, {}, 60, kExpiryDueSoon, "Digitalne potvrde uskoro ističu",
     {"ističe za 40 dana"}, {}},
    {"TheUsersPeriodBeforeTheMachines", 40, 40, 7, 60, kExpiryNothingDue, nullptr, {}, {}},
    {"NothingRecorded", {}, {}, {}, {}, kExpiryNothingRecorded, nullptr, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Records, ExpiryCheck, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(ExpiryCheck, RemindsAtMostOnceADay)
{
    record(12, 12);
    EXPECT_EQ(check().exitCode, kExpiryDueSoon);
    EXPECT_EQ(service.shown.size(), 1u);
    // Again today: the same answer, no second notification.
    EXPECT_EQ(check().exitCode, kExpiryDueSoon);
    EXPECT_EQ(service.shown.size(), 1u);
    // The next day.
    setUserValue(kCertificateRecordKeyPath, kLastReminderValue,
                 RegistryValue::fromText(QDateTime::currentDateTimeUtc().date().addDays(-1).toString(Qt::ISODate).toStdString()));
    EXPECT_EQ(check().exitCode, kExpiryDueSoon);
    EXPECT_EQ(service.shown.size(), 2u);
}

TEST_F(ExpiryCheck, WithoutABusOrANotificationServiceWritesTheSameTextToStandardOutput)
{
    record(12, 12);
    ASSERT_EQ(check().exitCode, kExpiryDueSoon);
    ASSERT_EQ(service.shown.size(), 1u);
    const std::string expected =
        service.shown[0].summary.toStdString() + "\n" + service.shown[0].body.toStdString() + "\n";
    // Nothing that was only printed counts as today's reminder.
    setUserValue(kCertificateRecordKeyPath, kLastReminderValue, RegistryValue::fromText("2000-01-01"));

    const testutil::ProgramRun noBus = runCheck(checkEnvironment(runtime()), work());
    EXPECT_EQ(noBus.exitCode, kExpiryDueSoon) << noBus.err;
    EXPECT_EQ(noBus.out, expected);

    testutil::PrivateBus quiet; // a bus on which no notification service runs
    ASSERT_TRUE(quiet.ready());
    const testutil::ProgramRun noService = runCheck(checkEnvironment(runtime(), quiet.address()), work());
    EXPECT_EQ(noService.exitCode, kExpiryDueSoon) << noService.err;
    EXPECT_EQ(noService.out, expected);

    const auto last = userValue(kCertificateRecordKeyPath, kLastReminderValue);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "2000-01-01");
    EXPECT_EQ(service.shown.size(), 1u);
}

// The timer runs the check in whatever locale the session has; the reminder reads the same
// Bosnian date in each.
TEST_F(ExpiryCheck, WritesTheDateTheSameBosnianWayInEveryLocale)
{
    record(12, 12);
    const QLocale bosnian(QLocale::Bosnian, QLocale::LatinScript, QLocale::BosniaAndHerzegowina);
    const std::string date = "(" + bosnian.toString(dayIn(12).date(), QLocale::LongFormat).toStdString() + " 12:00:00).";
    std::optional<std::string> first;
    for (const char* locale : {"bs_BA.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        QProcessEnvironment environment = checkEnvironment(runtime());
        for (const char* name : {"LANG", "LANGUAGE", "LC_TIME", "LC_MESSAGES"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(locale));
        const testutil::ProgramRun run = runCheck(environment, work());
        EXPECT_EQ(run.exitCode, kExpiryDueSoon) << run.err;
        EXPECT_TRUE(contains(run.out, "\nDigitalna potvrda za digitalni potpis, serijski br. 0a11, ističe za 12 dana " + date))
            << run.out;
        if (!first)
            first = run.out;
        EXPECT_EQ(run.out, *first);
    }
}

TEST_F(ExpiryCheck, EscapesTheBodyForAServiceThatReadsMarkup)
{
    service.capabilities << QStringLiteral("body-markup");
    record(12, 12, "Amra & <Begić>");
    ASSERT_EQ(check().exitCode, kExpiryDueSoon);
    ASSERT_EQ(service.shown.size(), 1u);
    EXPECT_TRUE(service.shown[0].body.startsWith("Imaoc: Amra &amp; &lt;Begić&gt;\n")) << service.shown[0].body.toStdString();
}

TEST_F(ExpiryCheck, EndsWhenTheNotificationServiceGoes)
{
    record(12, 12);
    service.answer = [this](NotificationService&, uint) {
        bus.connection().unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    };
    EXPECT_EQ(check().exitCode, kExpiryDueSoon);
    EXPECT_EQ(service.shown.size(), 1u);
}

TEST_F(ExpiryCheck, DoesNotWaitWhereTheServiceShowsNoActions)
{
    record(12, 12);
    service.capabilities = QStringList{QStringLiteral("body")};
    service.answer = [](NotificationService&, uint) {}; // shown, and left alone
    EXPECT_EQ(check().exitCode, kExpiryDueSoon);
    EXPECT_EQ(service.shown.size(), 1u);
}

// The processes running `executable` in `directory`.
std::vector<pid_t> processesOf(const fs::path& executable, const fs::path& directory)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code e1, e2;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", e1);
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", e2);
        if (!e1 && !e2 && exe == executable && cwd == directory)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

class ExpiryCheckAction : public ::testing::TestWithParam<const char*> {};

TEST_P(ExpiryCheckAction, StartsKestrovaWithTheActivationToken)
{
    Settings settings;
    testutil::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    NotificationService service;
    const std::string action = GetParam();
    service.answer = [action](NotificationService& s, uint id) {
        emit s.ActivationToken(id, QStringLiteral("kestrova-test-token"));
        emit s.ActionInvoked(id, QString::fromStdString(action));
    };
    ASSERT_TRUE(service.registerOn(bus.connection()));
    const fs::path runtime = settings.dir.path() / "runtime";
    const fs::path work = fs::canonical(settings.dir.path()) / "work";
    fs::create_directories(runtime);
    fs::create_directories(work / "log");
    recordCardCertificates({certificate("digitalSignature", {0x0a, 0x11}, dayIn(12))});

    // Kestrova itself needs a display: the offscreen one.
    QProcessEnvironment environment = checkEnvironment(runtime, bus.address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const testutil::ProgramRun run = runCheck(environment, work);
    EXPECT_EQ(run.exitCode, kExpiryDueSoon) << run.err;
    ASSERT_EQ(service.shown.size(), 1u);

    // Kestrova writes its first trace line as it starts.
    const fs::path trace = work / "log" / "trace.log";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return contains(testutil::readFile(trace), "---------- Application entry ---------"); }, 60000))
        << "the started kestrova wrote no first trace line within 60 s";
    const fs::path executable = fs::canonical(KESTROVA_EXECUTABLE);
    const std::vector<pid_t> started = processesOf(executable, work);
    std::string environ;
    if (!started.empty())
        environ = testutil::readFile(fs::path("/proc") / std::to_string(started[0]) / "environ");
    // It waits for its user; this test is it.
    for (const pid_t pid : started)
        kill(pid, SIGKILL);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(contains(environ, std::string("XDG_ACTIVATION_TOKEN=kestrova-test-token") + '\0'));
}

INSTANTIATE_TEST_SUITE_P(Actions, ExpiryCheckAction, ::testing::Values("default", "kestrova"));

// ---------------------------------------------------------------------------------------
// Recording at start, on the virtual card

using ExpiryCardStart = ::testing::Test;

// The card's certificate of the kind `keyUsage` names, with its place on the card.
const TokenCertificate* cardEntry(const CKestrovaDlg& dlg, unsigned char keyUsage)
{
    for (const TokenCertificate& entry : dlg.m_card.certificates)
        if (entry.certificate->keyUsageByte() & keyUsage)
            return &entry;
    return nullptr;
}

CertContextPtr cardCertificate(const CKestrovaDlg& dlg, unsigned char keyUsage)
{
    const TokenCertificate* entry = cardEntry(dlg, keyUsage);
    return entry ? entry->certificate : nullptr;
}

TEST_F(ExpiryCardStart, RecordsTheCardsCertificatesAndShowsTheDaysLeftWithoutATraceLine)
{
    testutil::PrivateCard card;
    ASSERT_TRUE(card.ready()) << card.error();
    // What an earlier card left behind is replaced; the reminder's date stays.
    const std::string signaturePath = std::string(kCertificateRecordKeyPath) + "\\DigitalSignature";
    setUserValue(signaturePath, "SerialNumber", RegistryValue::fromText("ffff"));
    setUserValue(signaturePath, "NotAfter", RegistryValue::fromText("2020-01-01T00:00:00Z"));
    setUserValue(kCertificateRecordKeyPath, kLastReminderValue, RegistryValue::fromText("2000-01-01"));

    CKestrovaDlg dlg;
    QString tip;
    testutil::answerNextModal([&](QWidget*) {
        QWidget* validity = dlg.item(1005);
        tip = validity->toolTip();
        // The dialog with the tool tip over the field, as the holder sees it.
        QToolTip::showText(validity->mapToGlobal(QPoint(8, validity->height())), tip, validity);
        QPixmap picture = dlg.grab();
        for (QWidget* widget : QApplication::allWidgets())
            if (widget->inherits("QTipLabel") && widget->isVisible()) {
                QPainter painter(&picture);
                painter.drawPixmap(dlg.mapFromGlobal(widget->pos()), widget->grab());
            }
        QToolTip::hideText();
        picture.save(QStringLiteral(KESTROVA_ARTIFACT_DIR "/main-dialog-validity-tooltip.png"));
        dlg.close();
    });
    dlg.DoModal();

    const CertContextPtr signature = cardCertificate(dlg, 0x80);
    const CertContextPtr nonRepudiation = cardCertificate(dlg, 0x40);
    ASSERT_TRUE(signature && nonRepudiation);
    const CertificateRecord record = readCertificateRecord();
    EXPECT_EQ(record.holder, "Amra Begić");
    ASSERT_EQ(record.certificates.size(), 2u);
    const struct {
        const RecordedCertificate& recorded;
        const CertContextPtr& onCard;
        const char* kind;
        std::uint32_t keyUsage;
    } expected[] = {{record.certificates[0], signature, "DigitalSignature", 0x80},
                    {record.certificates[1], nonRepudiation, "NonRepudiation", 0x40}};
    for (const auto& e : expected) {
        EXPECT_EQ(e.recorded.kind, e.kind);
        EXPECT_EQ(e.recorded.serialNumber, CCertificate(e.onCard).serialNumberHex());
        EXPECT_EQ(e.recorded.keyUsage, e.keyUsage);
        EXPECT_EQ(e.recorded.notAfter, e.onCard->notAfter());
    }
    const auto last = userValue(kCertificateRecordKeyPath, kLastReminderValue);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "2000-01-01");

    // The old certificate's end, a year away on this card.
    EXPECT_EQ(tip.toStdString(), expiryText(dlg.m_card.certificates[0].certificate->notAfter(), std::time(nullptr)));
    EXPECT_TRUE(tip.startsWith("ističe za 36")) << tip.toStdString();

    // The start's trace ends with its last line as before.
    const std::vector<std::string> messages = card.traceMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Expiry date: ")) << messages.back();
}

TEST_F(ExpiryCardStart, RemindsOfACardEndingSoonUntilTheRenewedCertificatesAreWritten)
{
    testutil::PrivateCard card({"--days", "20"});
    ASSERT_TRUE(card.ready()) << card.error();
    const testutil::TempDir runtime;
    const QProcessEnvironment environment = checkEnvironment(runtime.path());

    CKestrovaDlg dlg;
    testutil::ProgramRun before, after;
    std::string signatureSerial;
    testutil::answerNextModal([&](QWidget*) {
        before = runCheck(environment, card.work());
        const CertContextPtr signature = cardCertificate(dlg, 0x80);
        const CertContextPtr nonRepudiation = cardCertificate(dlg, 0x40);
        if (signature && nonRepudiation) {
            signatureSerial = CCertificate(signature).serialNumberHex();
            RenewedCertificates renewed;
            renewed.signature = contextOf(signingtest::issueCertificate(signature, 0x80));
            renewed.nonRepudiation = contextOf(signingtest::issueCertificate(nonRepudiation, 0x40));
            if (renewed.signature && renewed.nonRepudiation) {
                // Written outside a renewal: each token asks for its PIN.
                testutil::answerPins(2);
                writeRenewedCertificates(dlg.m_token, renewed, cardEntry(dlg, 0x80), cardEntry(dlg, 0x40));
            }
        }
        after = runCheck(environment, card.work());
        dlg.close();
    });
    dlg.DoModal();

    ASSERT_FALSE(signatureSerial.empty());
    EXPECT_EQ(before.exitCode, kExpiryDueSoon) << before.err;
    EXPECT_TRUE(contains(before.out, "Digitalna potvrda za digitalni potpis, serijski br. " + signatureSerial + ", ističe za "))
        << before.out;
    // The renewal's certificates (serial 4242) end in a year.
    EXPECT_EQ(after.exitCode, kExpiryNothingDue) << after.out;
    EXPECT_EQ(after.out, "Obnova još nije potrebna: nijedna digitalna potvrda ne ističe u narednih 30 dana.\n");
    const CertificateRecord record = readCertificateRecord();
    ASSERT_EQ(record.certificates.size(), 2u);
    for (const auto& recorded : record.certificates)
        EXPECT_EQ(recorded.serialNumber, "1092") << recorded.kind;
}

} // namespace

#include "expiry_test.moc"
