#include "res/strings.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

const unsigned listedIds[] = {1, 2, 3, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 34};

TEST(StringTable, ListedEntriesAreValidUtf8AndOthersEmpty)
{
    for (unsigned id : listedIds) {
        const std::string text = loadString(id);
        ASSERT_FALSE(text.empty()) << id;
        // A lossless UTF-8 round trip means no stray code-page bytes slipped in.
        EXPECT_EQ(QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString(), text) << id;
    }
    for (unsigned id : {0u, 4u, 19u, 32u, 33u, 35u, 1060u, 0xffffffffu})
        EXPECT_EQ(loadString(id), "") << id;
    EXPECT_EQ(loadString(1), "Gre\xc5\xa1ka");
    EXPECT_EQ(loadString(20), "Pametna kartica nije u \xc4\x8dita\xc4\x8du");
}

TEST(StringTable, RenewalEndTextIsThreeLines)
{
    const QStringList lines = QString::fromStdString(loadString(29)).split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Uspješno ste obnovili digitalnu potvrdu."));
    EXPECT_EQ(lines[1], QStringLiteral("Obnovljena digitalna potvrda je zapisana na pametnoj"));
    EXPECT_EQ(lines[2], QStringLiteral("kartici/USB ključu TRIVANA."));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')));
}

TEST(StringTable, ParagraphsAndBlankLines)
{
    // The card-missing text: two sentences separated by one blank line.
    const QStringList parts = QString::fromStdString(loadString(2)).split(QStringLiteral("\n\n"));
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0], QStringLiteral("Digitalnu potvrdu na pametnoj kartici nije moguće učitati."));
    EXPECT_EQ(parts[1], QStringLiteral("Provjerite da li je pametna kartica pravilno stavljena u čitač i pokušajte ponovo."));

    // The notice and the server-error text are single paragraphs.
    for (unsigned id : {23u, 25u}) {
        const std::string text = loadString(id);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << id;
    }
    EXPECT_TRUE(loadString(25).ends_with("na telefonski broj 012/345 678."));
    EXPECT_EQ(loadString(21), "\n\nObratite se Travenovoj podr\xc5\xa1" "ci korisnicima na telefonski broj 012/345 678.");
}

TEST(StringTable, ServiceAndSupportAddresses)
{
    const QUrl plain(QString::fromStdString(loadString(22)));
    const QUrl secure(QString::fromStdString(loadString(34)));
    const QUrl support(QString::fromStdString(loadString(30)));
    for (const QUrl* url : {&plain, &secure, &support}) {
        ASSERT_TRUE(url->isValid());
        EXPECT_EQ(url->host(), QStringLiteral("ca.traven.example"));
        EXPECT_EQ(url->port(), -1);
    }
    EXPECT_EQ(plain.scheme(), QStringLiteral("http"));
    EXPECT_EQ(secure.scheme(), QStringLiteral("https"));
    EXPECT_EQ(support.scheme(), QStringLiteral("https"));
    EXPECT_EQ(plain.path(), QStringLiteral("/caBA/CertificateServer/services/cserverSOAP"));
    EXPECT_EQ(secure.path(), plain.path());
    EXPECT_EQ(support.path(), QStringLiteral("/ba/faqs/da-li-sam-uspjesno-obnovio-digitalnu-potvrdu/"));
}

} // namespace
