/*
 * Holds loadString to a literal copy of the table from both sides: a listed number must give its
 * text, and the unlisted numbers tried must give an empty string. A further test ties the StringId
 * names to the same numbers. The three tests share kTable, so a string added to the program needs
 * a row there and a pair in the last test.
 */
#include "res/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// The whole string table: every entry with its exact text, line breaks included.
const struct {
    unsigned id;
    // Compared by content with nothing trimmed or normalised: the two line feeds that open 21
    // count, and so does the difference between the bare line feeds in 2 and the carriage return
    // pairs in 29.
    const char* text;
} kTable[] = {
    {1, "Greška"},
    {2, "Digitalnu potvrdu na pametnoj kartici nije moguće učitati.\n\nProvjerite da li je pametna kartica pravilno "
        "stavljena u čitač i pokušajte ponovo."},
    {3, "Greška pri učitavanju sigurnosnog dll-a."},
    {20, "Pametna kartica nije u čitaču"},
    {21, "\n\nObratite se Travenovoj podršci korisnicima na telefonski broj 012/345 678."},
    {22, "http://ca.traven.example/caBA/CertificateServer/services/cserverSOAP"},
    {23, "Postupak obnove digitalne potvrde može potrajati nekoliko minuta. Molimo Vas da u toku postupka ne "
         "zatvarate program i ne vadite pametnu karticu iz čitača. Po završetku postupka prikazat će Vam se "
         "obavijest o završetku obnove."},
    {24, "Obavijest"},
    {25, "Prilikom obnove digitalne potvrde na serveru je došlo do greške. Pokušajte ponovo za nekoliko minuta. Ako "
         "se greška ponavlja obratite se Travenovoj podršci korisnicima na telefonski broj 012/345 678."},
    {26, "Potvrde o narudžbi za obnovu digitalne potvrde nema u bazi podataka ovjeritelja."},
    {27, "Zahtjev za obnovu digitalne potvrde na serveru je odbijen."},
    {28, "Postupak obnove digitalne potvrde je uspješno završen."},
    {29, "Uspješno ste obnovili digitalnu potvrdu.\r\nObnovljena digitalna potvrda je zapisana na pametnoj\r\n"
         "kartici/USB ključu TRIVANA."},
    {30, "https://ca.traven.example/ba/faqs/da-li-sam-uspjesno-obnovio-digitalnu-potvrdu/"},
    {31, "Molimo upišite podatke o HTTP proxy serveru."},
    {34, "https://ca.traven.example/caBA/CertificateServer/services/cserverSOAP"},
};

TEST(StringTable, EveryEntryHasItsExactText)
{
    for (const auto& entry : kTable)
        EXPECT_EQ(loadString(StringId(entry.id)), entry.text) << "string " << entry.id;
}

TEST(StringTable, NumbersNotInTheTableAreEmpty)
{
    // The upper bound is included, so 1101 numbers are tried; 16 of them are listed, which leaves
    // 1085 that must be empty, among them 0 and gaps such as 4 to 19, 32 and 33.
    for (unsigned id = 0; id <= 1100; ++id) {
        const bool listed = std::any_of(std::begin(kTable), std::end(kTable), [id](const auto& e) { return e.id == id; });
        if (!listed) {
            EXPECT_EQ(loadString(StringId(id)), "") << "string " << id;
        }
    }
    // The largest 32-bit unsigned value lies far past the loop's range and must give an empty
    // string too.
    EXPECT_EQ(loadString(StringId(0xffffffffu)), "");
}

// The names the code uses stand for the table's numbers.
TEST(StringTable, NamedIdsAreTheTablesNumbers)
{
    const std::pair<StringId, unsigned> names[] = {
        {StringId::Error, 1},
        {StringId::NoCertificateOnCard, 2},
        {StringId::SecurityDllNotLoaded, 3},
        {StringId::CardNotInReader, 20},
        {StringId::SupportPhone, 21},
        {StringId::HttpServiceAddress, 22},
        {StringId::RenewalNotice, 23},
        {StringId::Notice, 24},
        {StringId::ServerError, 25},
        {StringId::OrderNotFound, 26},
        {StringId::RequestRefused, 27},
        {StringId::RenewalSucceeded, 28},
        {StringId::RenewalEnd, 29},
        {StringId::RenewalCheckPage, 30},
        {StringId::ProxyDataMissing, 31},
        {StringId::HttpsServiceAddress, 34},
    };
    // With equal sizes required, a row added to kTable without a pair here stops the test before
    // the loop.
    ASSERT_EQ(std::size(names), std::size(kTable));
    for (const auto& [name, number] : names)
        EXPECT_EQ(static_cast<unsigned>(name), number);
}

} // namespace
