// Reading the service's answer: the status number and which occurrence of a name counts.
#include "app/renewal/renewalanswer.h"

#include <gtest/gtest.h>

#include <climits>

TEST(RenewalAnswer, StatusTexts)
{
    const struct {
        const char* text;
        int status;
    } cases[] = {
        {"0", 0}, {"-3", -3}, {"-5", -5}, {"7", 7}, {"+12", 12}, {"  \t\n-5", -5},
        {"0abc", 0}, {"abc", 0}, {"", 0}, {"-", 0}, {"12abc3", 12}, {"- 3", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStatus(c.text), c.status) << '"' << c.text << '"';
}

TEST(RenewalAnswer, DefaultsWhenNothingCame)
{
    const RenewalAnswer answer = readRenewalAnswer({});
    EXPECT_EQ(answer.status, -1);
    EXPECT_EQ(answer.message, "[no message]");
    EXPECT_EQ(answer.dsig, "");
    EXPECT_EQ(answer.nrep, "");
}

TEST(RenewalAnswer, LastOccurrenceWinsAndNamesAreExact)
{
    const RenewalAnswer answer = readRenewalAnswer({
        {"status", "-3"}, {"dsig", "first"}, {"Status", "9"}, {"message", "a"}, {"status ", "8"},
        {"dsig", "second"}, {"nrep", "n"}, {"status", "0"}, {"message", "b"}, {"other", "x"},
    });
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.message, "b");
    EXPECT_EQ(answer.dsig, "second");
    EXPECT_EQ(answer.nrep, "n");
}
