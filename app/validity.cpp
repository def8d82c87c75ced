#include "app/validity.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

std::string formatValidity(std::time_t notAfter)
{
    const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(notAfter), Qt::LocalTime);
    const QLocale locale = QLocale::system();
    // The user's long time format, without the zone name Qt appends to it in some locales.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b"));
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(zone);
    return (locale.toString(local.date(), QLocale::LongFormat) + QLatin1Char(' ')
            + locale.toString(local.time(), timeFormat.trimmed()))
        .toStdString();
}
