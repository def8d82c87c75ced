/*
 * Holds the application's user-visible texts and service addresses in one constant table and hands
 * them out as string copies by number, with a helper that puts a name in quotation marks for use
 * in such texts.
 */
#include "res/strings.h"

namespace {

// Host of the certificate service and of the support pages (strings 22, 30 and 34).
#define KESTROVA_SERVICE_HOST "ca.traven.example"

// Entries are found by their id and not by position, so gaps such as 4 to 19 need no filler and
// the order is free. An id entered twice would yield its first text.
const struct {
    unsigned id;
    const char* text;
} stringTable[] = {
    {1, "Greška"},
    {2, "Digitalnu potvrdu na pametnoj kartici nije moguće učitati.\n\n"
        "Provjerite da li je pametna kartica pravilno stavljena u čitač i pokušajte ponovo."},
    {3, "Greška pri učitavanju sigurnosnog dll-a."},
    {20, "Pametna kartica nije u čitaču"},
    {21, "\n\nObratite se Travenovoj podršci korisnicima na telefonski broj 012/345 678."},
    {22, "http://" KESTROVA_SERVICE_HOST "/caBA/CertificateServer/services/cserverSOAP"},
    {23, "Postupak obnove digitalne potvrde može potrajati nekoliko minuta. Molimo Vas da u toku "
         "postupka ne zatvarate program i ne vadite pametnu karticu iz čitača. Po završetku "
         "postupka prikazat će Vam se obavijest o završetku obnove."},
    {24, "Obavijest"},
    {25, "Prilikom obnove digitalne potvrde na serveru je došlo do greške. Pokušajte ponovo za "
         "nekoliko minuta. Ako se greška ponavlja obratite se Travenovoj podršci korisnicima na "
         "telefonski broj 012/345 678."},
    {26, "Potvrde o narudžbi za obnovu digitalne potvrde nema u bazi podataka ovjeritelja."},
    {27, "Zahtjev za obnovu digitalne potvrde na serveru je odbijen."},
    {28, "Postupak obnove digitalne potvrde je uspješno završen."},
    {29, "Uspješno ste obnovili digitalnu potvrdu.\r\n"
         "Obnovljena digitalna potvrda je zapisana na pametnoj\r\n"
         "kartici/USB ključu TRIVANA."},
    {30, "https://" KESTROVA_SERVICE_HOST "/ba/faqs/da-li-sam-uspjesno-obnovio-digitalnu-potvrdu/"},
    {31, "Molimo upišite podatke o HTTP proxy serveru."},
    {34, "https://" KESTROVA_SERVICE_HOST "/caBA/CertificateServer/services/cserverSOAP"},
};

#undef KESTROVA_SERVICE_HOST

} // namespace

std::string loadString(StringId id)
{
    // A value cast to StringId without an entry here, such as 32, runs through the whole loop and
    // gives the empty string.
    for (const auto& entry : stringTable)
        if (entry.id == static_cast<unsigned>(id))
            return entry.text;
    return {};
}

std::string quoted(const std::string& text)
{
    // Each mark takes three bytes in UTF-8, so a three-letter ASCII name comes back as nine bytes.
    // Marks already inside the text are left as they are.
    return "„" + text + "“";
}
