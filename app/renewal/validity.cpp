#include "app/renewal/validity.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace {

// The user's long time format without the zone name Qt adds to it in most locales: the
// zone field goes with the brackets, comma and blanks that set it apart ("HH:mm:ss (t)",
// "h:mm:ss AP, t", "t HH:mm:ss"). Quoted literal text stays as it is.
QString timeFormatWithoutZone(const QString& format)
{
    static const QRegularExpression zone(QStringLiteral("[\\s,]*[(\\[]?t+[)\\]]?"));
    QString result;
    const QStringList parts = format.split(QLatin1Char('\''));
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            result += QLatin1Char('\'');
        QString part = parts[i];
        if (i % 2 == 0) // outside quotes
            part.remove(zone);
        result += part;
    }
    return result.trimmed();
}

} // namespace

std::string formatValidity(std::time_t notAfter)
{
    return formatValidity(notAfter, QLocale::system());
}

std::string formatValidity(std::time_t notAfter, const QLocale& locale)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(notAfter), Qt::LocalTime);
    return (locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ')
            + locale.toString(local.time(), timeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat))))
        .toStdString();
}

std::string isoUtc(std::time_t time)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time), Qt::UTC).toString(Qt::ISODate).toStdString();
}
