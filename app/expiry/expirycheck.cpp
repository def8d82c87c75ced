#include "app/expiry/expirycheck.h"

#include "app/expiry/expirytexts.h"
#include "app/renewal/validity.h"
#include "config/configuration.h"
#include "platform/registry/registry.h"
#include "platform/registry/registrynames.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QLocale>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
// The action that starts Kestrova; "default" is a click on the notification itself.
const QString kStartAction = QStringLiteral("kestrova");
const QString kStartActionLabel = QString::fromUtf8(kStartActionText);
// How long the check stays for the holder's answer. A notification left unanswered that
// long is withdrawn, so that no action remains that nothing would carry out; the next
// day's check reminds again.
constexpr int kAnswerWaitMs = 12 * 60 * 60 * 1000;

// Dates in the reminder read the same whatever the locale of the session the timer runs in.
const QLocale kBosnian(QLocale::Bosnian, QLocale::LatinScript, QLocale::BosniaAndHerzegowina);

std::uint32_t reminderDays()
{
    RegistryValue value;
    return platform::queryUserThenMachine(kSettingsKeyPath, kReminderDaysValue, RegistryValue::Number, value)
        ? value.number
        : kDefaultReminderDays;
}

std::string today()
{
    return QDate::currentDate().toString(Qt::ISODate).toStdString();
}

bool remindedToday()
{
    RegistryKey key;
    RegistryValue value;
    return key.open(RegistryRoot::CurrentUser, kCertificateRecordKeyPath) == platform::RegistrySuccess
        && key.queryValue(kLastReminderValue, value) == platform::RegistrySuccess
        && value.type == RegistryValue::Text && value.text == today();
}

void markRemindedToday()
{
    RegistryKey key;
    if (key.create(RegistryRoot::CurrentUser, kCertificateRecordKeyPath) == platform::RegistrySuccess)
        key.setValue(kLastReminderValue, RegistryValue::fromText(today()));
}

void printReminder(const ExpiryReminder& reminder)
{
    std::fputs((reminder.summary + '\n' + reminder.body + '\n').c_str(), stdout);
    std::fflush(stdout);
}

// Started as the desktop starts programs: detached, in the check's working directory (the
// user's home under the timer), with the activation token that lets its window take focus.
void startKestrova(const QString& activationToken)
{
    QProcess kestrova;
    kestrova.setProgram(QCoreApplication::applicationFilePath());
    kestrova.setWorkingDirectory(QDir::currentPath());
    if (!activationToken.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), activationToken);
        kestrova.setProcessEnvironment(environment);
    }
    // Not the check's output: a script reading it would wait for Kestrova to end, and a reader
    // that went away would end Kestrova at its first line (SIGPIPE).
    kestrova.setStandardInputFile(QProcess::nullDevice());
    kestrova.setStandardOutputFile(QProcess::nullDevice());
    kestrova.setStandardErrorFile(QProcess::nullDevice());
    kestrova.startDetached();
}

} // namespace

// One notification through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
class DesktopNotification : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotification(const QDBusConnection& bus)
        : bus_(bus), serviceGone_(kNotificationsService, bus_, QDBusServiceWatcher::WatchForUnregistration)
    {
        connect(&serviceGone_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { finish(); });
    }

    // Shows the reminder with the action that starts Kestrova; false when no notification
    // service takes it.
    bool show(const ExpiryReminder& reminder)
    {
        // Subscribed first: the service may answer the moment the notification is up.
        for (const auto& [name, slot] : {std::pair{"ActionInvoked", SLOT(onActionInvoked(uint,QString))},
                                         std::pair{"NotificationClosed", SLOT(onClosed(uint,uint))},
                                         std::pair{"ActivationToken", SLOT(onActivationToken(uint,QString))}})
            bus_.connect(kNotificationsService, kNotificationsPath, kNotificationsInterface, QString::fromLatin1(name),
                         this, slot);

        QDBusMessage capabilities = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                                   kNotificationsInterface,
                                                                   QStringLiteral("GetCapabilities"));
        const QDBusMessage offered = bus_.call(capabilities);
        if (offered.type() != QDBusMessage::ReplyMessage || offered.arguments().isEmpty())
            return false;
        const QStringList capabilityNames = offered.arguments().constFirst().toStringList();
        offersActions_ = capabilityNames.contains(QStringLiteral("actions"));
        QString body = QString::fromStdString(reminder.body);
        // A service that reads markup would take "&" or "<" in a name for markup.
        if (capabilityNames.contains(QStringLiteral("body-markup")))
            body = body.toHtmlEscaped();

        QDBusMessage notify = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                             kNotificationsInterface, QStringLiteral("Notify"));
        notify << QStringLiteral("Kestrova") << uint(0) << QStringLiteral("dialog-warning")
               << QString::fromStdString(reminder.summary) << body
               << QStringList{QStringLiteral("default"), kStartActionLabel, kStartAction, kStartActionLabel}
               << QVariantMap{} << int(-1);
        const QDBusMessage reply = bus_.call(notify);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        id_ = reply.arguments().constFirst().toUInt();
        return true;
    }

    // Stays until the holder takes the action (Kestrova starts), the notification closes,
    // the service goes away, or the wait runs out (the notification is withdrawn). A service
    // that shows no actions has nothing to answer with.
    void waitForAnswer()
    {
        if (!offersActions_)
            return;
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, this, [this] {
            QDBusMessage close = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                                kNotificationsInterface,
                                                                QStringLiteral("CloseNotification"));
            close << id_;
            bus_.call(close);
            loop_.quit();
        });
        limit.start(kAnswerWaitMs);
        if (!answered_)
            loop_.exec();
    }

private slots:
    void onActionInvoked(uint id, const QString& action)
    {
        if (id != id_ || answered_ || (action != QLatin1String("default") && action != kStartAction))
            return;
        startKestrova(activationToken_);
        finish();
    }

    void onClosed(uint id, uint /*reason*/)
    {
        if (id == id_)
            finish();
    }

    // Comes before ActionInvoked from services that support it.
    void onActivationToken(uint id, const QString& token)
    {
        if (id == id_)
            activationToken_ = token;
    }

private:
    void finish()
    {
        answered_ = true;
        loop_.quit();
    }

    QDBusConnection bus_;
    QDBusServiceWatcher serviceGone_;
    bool offersActions_ = false;
    uint id_ = 0;
    bool answered_ = false;
    QString activationToken_;
    QEventLoop loop_;
};

ExpiryReminder assessExpiry(const CertificateRecord& record, std::uint32_t reminderDays, std::time_t now)
{
    ExpiryReminder reminder;
    if (record.certificates.empty())
        return reminder;
    reminder.result = kExpiryNothingDue;

    std::vector<std::string> lines;
    std::vector<std::string> seen;
    int expired = 0;
    int due = 0;
    const QDate nowDate = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(now), Qt::LocalTime).date();
    for (const RecordedCertificate& certificate : record.certificates) {
        // One certificate that carries both kinds is named once.
        const std::string identity = certificate.serialNumber + '@' + std::to_string(certificate.notAfter);
        if (std::find(seen.begin(), seen.end(), identity) != seen.end())
            continue;
        seen.push_back(identity);

        const bool ended = certificate.notAfter < now;
        const QDate last = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(certificate.notAfter), Qt::LocalTime).date();
        if (ended)
            ++expired;
        else if (nowDate.daysTo(last) <= static_cast<qint64>(reminderDays))
            ++due;
        else
            continue;
        lines.push_back(reminderCertificateLine(certificate, expiryText(certificate.notAfter, now),
                                                formatValidity(certificate.notAfter, kBosnian)));
    }
    if (lines.empty())
        return reminder;

    reminder.result = expired > 0 ? kExpiryExpired : kExpiryDueSoon;
    reminder.summary = reminderSummaryText(expired, due);
    if (!record.holder.empty())
        lines.insert(lines.begin(), reminderHolderLine(record.holder));
    for (std::string& advice : reminderAdviceLines(due, expired))
        lines.push_back(std::move(advice));

    for (std::size_t i = 0; i < lines.size(); ++i)
        reminder.body += (i ? "\n" : "") + lines[i];
    return reminder;
}

int runExpiryCheck()
{
    const std::uint32_t period = reminderDays();
    const ExpiryReminder reminder = assessExpiry(readCertificateRecord(), period, std::time(nullptr));
    if (reminder.summary.empty()) {
        std::fputs((quietResultText(reminder.result, period) + '\n').c_str(), stdout);
        std::fflush(stdout);
        return reminder.result;
    }

    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        printReminder(reminder);
        return reminder.result;
    }
    if (remindedToday())
        return reminder.result;
    DesktopNotification notification(bus);
    if (!notification.show(reminder)) {
        printReminder(reminder);
        return reminder.result;
    }
    markRemindedToday();
    notification.waitForAnswer();
    return reminder.result;
}

#include "expirycheck.moc"
