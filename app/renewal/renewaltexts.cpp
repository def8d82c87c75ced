#include "app/renewal/renewaltexts.h"

#include "platform/pkcs11/errorname.h"

#include <algorithm>

namespace {

std::string cardAnswer(const CardStatus& status)
{
    const char* name = pkcs11ErrorName(status.rv);
    return name ? name : status.text();
}

std::string writtenList(const std::vector<TokenCertificate>& written)
{
    std::string text = "Na karticu je upisano:";
    for (const TokenCertificate& item : written)
        text += listedCertificateLine(item.certificate, item.certificate->keyUsageByte() & 0x80
                                                            ? CPkcs11Token::DigitalSignature
                                                            : CPkcs11Token::NonRepudiation);
    return text;
}

} // namespace

std::string partlyWrittenText(const std::vector<TokenCertificate>& written)
{
    return "Obnova digitalnih potvrda nije potpuna.\n\n" + writtenList(written) + "\n\n";
}

std::string cardRemovedBeforeSendingText()
{
    return "Pametna kartica nije u čitaču (izvađena je ili je čitač isključen), pa obnova digitalne potvrde nije "
           "izvršena. Ništa nije poslano ovjeritelju.\n\nVratite karticu u čitač: program će je ponovo pročitati, a "
           "obnovu zatim možete pokrenuti iznova.";
}

std::string cardRemovedBeforeOfferText()
{
    return "Pametna kartica je izvađena iz čitača prije nego što su na nju upisane digitalne potvrde sačuvane na "
           "ovom računaru. Potvrde ostaju sačuvane.\n\nVratite karticu u čitač: program će je ponovo pročitati i "
           "ponuditi upis.";
}

std::string unwrittenCertificatesText(const CardWrites& writes)
{
    std::string text;
    if (writes.cardGone())
        text = "Pametna kartica je izvađena iz čitača prije nego što su sve nove digitalne potvrde upisane na nju.";
    else if (std::all_of(writes.unwritten.begin(), writes.unwritten.end(), [](const UnwrittenCertificate& item) {
                 return item.why != UnwrittenCertificate::CardFailed;
             }))
        text = "Nove digitalne potvrde nisu upisane na pametnu karticu jer PIN kartice nije unesen ili je zaključan.";
    else
        text = "Pametna kartica nije prihvatila upis nove digitalne potvrde.";

    if (!writes.written.empty())
        text += "\n\n" + writtenList(writes.written);
    text += "\n\nNije upisano:";
    std::vector<std::string> folders;
    bool allSaved = true;
    for (const UnwrittenCertificate& item : writes.unwritten) {
        text += listedCertificateLine(item.certificate, item.kind);
        if (item.why == UnwrittenCertificate::CardFailed && !item.status.ok())
            text += " (kartica je odgovorila: " + cardAnswer(item.status) + ")";
        if (item.savedAt.empty())
            allSaved = false;
        else if (std::find(folders.begin(), folders.end(), folderOf(item.savedAt)) == folders.end())
            folders.push_back(folderOf(item.savedAt));
    }
    bool oldOnCard = true;
    for (const UnwrittenCertificate& item : writes.unwritten) {
        if (!item.oldOffCard)
            continue;
        oldOnCard = false;
        text += std::string("\n\nDosadašnja potvrda za ")
            + (item.kind == CPkcs11Token::DigitalSignature ? "digitalni potpis" : "neporecivost")
            + " skinuta je s kartice da bi se napravilo mjesto za novu i nije je bilo moguće vratiti: taj ključ sada "
              "na kartici nema potvrdu. Dosadašnja potvrda sačuvana je u datoteci\n"
            + item.oldKeptAt;
    }
    if (oldOnCard && !writes.cardGone())
        text += "\n\nDosadašnje digitalne potvrde ostale su na kartici.";
    if (allSaved) {
        std::string where;
        for (const std::string& folder : folders)
            where += "\n" + folder;
        text += "\n\nNove digitalne potvrde koje nisu upisane sačuvane su na ovom računaru, u folderu" + where;
        text += writes.cardGone() ? "\nVratite karticu u čitač: program će ih tada ponuditi za upis na karticu."
                                  : "\nProgram će ih ponuditi za upis na karticu pri sljedećem pokretanju.";
    } else {
        text += "\n\nNove digitalne potvrde koje nisu upisane nije bilo moguće sačuvati na ovom računaru. Njihov tekst "
                "je u detaljima ove poruke i u dnevniku rada (log/trace.log): sačuvajte ga i pošaljite podršci TRAVEN "
                "CA.";
    }
    if (std::any_of(writes.unwritten.begin(), writes.unwritten.end(),
                    [](const UnwrittenCertificate& item) { return item.why == UnwrittenCertificate::CardFailed; }))
        text += "\n\nAko se ovo ponovi, obratite se podršci TRAVEN CA i pošaljite ovu poruku i dnevnik rada "
                "(log/trace.log).";
    return text;
}
