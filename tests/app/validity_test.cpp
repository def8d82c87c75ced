#include "app/validity.h"
#include "support/test_util.h"

#include <QDate>
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(ValidityFormat, FollowsTheZoneRulesOfTheDateAndTheUsersFormats)
{
    testutil::ScopedEnv tz("TZ", "Europe/Sarajevo");
    const struct {
        std::time_t when;
        QDate localDate;
        const char* localTime;
    } cases[] = {
        {utc(2025, 1, 15, 12, 0, 5), QDate(2025, 1, 15), "13:00:05"},  // winter: UTC+1
        {utc(2025, 7, 1, 12, 30, 0), QDate(2025, 7, 1), "14:30:00"},   // summer: UTC+2
        {utc(2026, 12, 31, 23, 30, 0), QDate(2027, 1, 1), "00:30:00"}, // local date is the next day
    };
    const QLocale locale = QLocale::system();
    for (const auto& c : cases) {
        const std::string text = formatValidity(c.when);
        const std::string date = locale.toString(c.localDate, QLocale::LongFormat).toStdString();
        EXPECT_EQ(text.rfind(date + " ", 0), 0u) << text;
        EXPECT_NE(text.find(c.localTime), std::string::npos) << text;
        EXPECT_EQ(text.find("CET"), std::string::npos) << text;
    }
}

} // namespace
