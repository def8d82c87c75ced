#include "app/renewal/validity.h"
#include "support/test_util.h"

#include <QDate>
#include <QProcessEnvironment>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>
#include <gtest/gtest.h>

#include <ctime>

namespace {

std::time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// Ends of validity in Europe/Sarajevo, on both sides of the summer-time change.
const struct {
    const char* name;
    std::time_t when;
    QDate localDate;
    QTime localTime;
} kCases[] = {
    {"winter, UTC+1", utc(2025, 1, 15, 12, 0, 5), QDate(2025, 1, 15), QTime(13, 0, 5)},
    {"summer, UTC+2", utc(2025, 7, 1, 12, 30, 0), QDate(2025, 7, 1), QTime(14, 30, 0)},
    {"local date is the next day", utc(2026, 12, 31, 23, 30, 0), QDate(2027, 1, 1), QTime(0, 30, 0)},
    {"afternoon in summer", utc(2025, 8, 20, 19, 59, 58), QDate(2025, 8, 20), QTime(21, 59, 58)},
};

// What is wrong with the text for the user's locale, empty when nothing: the user's long
// date, a blank, then the local time as hours, minutes and seconds on the locale's 24-hour
// or 12-hour clock (with its AM/PM text), and nothing else, in particular no zone.
std::string problems()
{
    const QLocale locale = QLocale::system();
    std::string found;
    for (const auto& c : kCases) {
        const QString text = QString::fromStdString(formatValidity(c.when));
        const QString date = locale.toString(c.localDate, QLocale::LongFormat) + QLatin1Char(' ');
        const std::string where = std::string(c.name) + " in " + locale.name().toStdString() + ": \"" +
                                  text.toStdString() + "\"";
        if (!text.startsWith(date)) {
            found += where + " does not start with the long date\n";
            continue;
        }
        QString time = text.mid(date.size());
        for (const char* zone : {"CET", "CEST"})
            if (time.contains(QLatin1String(zone)))
                found += where + " names the zone " + zone + "\n";

        const int hour = c.localTime.hour();
        bool twelveHour = false;
        // "AP" and "ap" show the same text in capitals or in small letters.
        for (const QString& marker : {locale.amText(), locale.pmText()}) {
            if (!marker.isEmpty() && time.contains(marker, Qt::CaseInsensitive)) {
                if (marker != (hour < 12 ? locale.amText() : locale.pmText()))
                    found += where + " has the wrong AM/PM text\n";
                time.remove(marker, Qt::CaseInsensitive);
                twelveHour = true;
            }
        }
        static const QRegularExpression numbers(QStringLiteral("\\d+"));
        QList<int> parts;
        for (auto it = numbers.globalMatch(time); it.hasNext();)
            parts << it.next().captured().toInt();
        const int shownHour = twelveHour ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
        if (parts != QList<int>{shownHour, c.localTime.minute(), c.localTime.second()})
            found += where + " does not show the local time\n";
        // Between the numbers only separators: anything with letters would be a zone.
        time.remove(numbers);
        static const QRegularExpression separators(QStringLiteral("[\\s:.\\x{202f}\\x{a0}]"));
        time.remove(separators);
        if (!time.isEmpty())
            found += where + " holds more than the time: \"" + time.toStdString() + "\"\n";
    }
    return found;
}

TEST(ValidityFormat, FollowsTheZoneRulesOfTheDateAndTheUsersFormats)
{
    testutil::ScopedEnv tz("TZ", "Europe/Sarajevo");
    EXPECT_EQ(problems(), "");
}

// The user's locale is read once per process, so each runs in a process of its own: this test
// program again, running only the test above.
TEST(ValidityFormat, HoldsInEveryLocale)
{
    for (const char* name : {"en_US.UTF-8", "bs_BA.UTF-8", "hr_HR.UTF-8", "sq_AL.UTF-8", "de_DE.UTF-8", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(name));
        EXPECT_TRUE(testutil::passedOneTest(
            testutil::runOwnTest(QStringLiteral("ValidityFormat.FollowsTheZoneRulesOfTheDateAndTheUsersFormats"), env)));
    }
}

} // namespace
