#include "app/renewal/renewaltexts.h"

#include "app/recovery/savedcertificates.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "platform/pkcs11/errorname.h"

#include <algorithm>

using platform::CertContextPtr;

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

std::string fatalReportNote(const KeptAnswer& kept)
{
    std::vector<std::string> parts;
    const bool anyFitting = kept.fitting.signature || kept.fitting.nonRepudiation;
    if (anyFitting && !kept.savedIn.empty()) {
        std::string part = "Nove digitalne potvrde koje je izdao ovjeritelj sačuvane su u folderu\n" + kept.savedIn
            + "\nPri sljedećem pokretanju program će ponuditi da ih upiše na karticu.";
        if (kept.savedIn != savedCertificatesDirectory())
            part += "\nTaj folder se briše pri odjavi sa sistema; zato je tekst potvrda i u detaljima ove poruke.";
        else if (!kept.notForGood.empty())
            part += "\nJednu od njih nije bilo moguće sačuvati u tom folderu; njen tekst je u detaljima ove poruke i u "
                    "dnevniku rada (log/trace.log).";
        parts.push_back(part);
    } else if (anyFitting) {
        parts.push_back("Nove digitalne potvrde koje je izdao ovjeritelj nije bilo moguće sačuvati na ovom računaru. "
                        "Njihov tekst je u detaljima ove poruke i u dnevniku rada (log/trace.log): sačuvajte ga i "
                        "pošaljite podršci TRAVEN CA.");
    }
    if (!kept.refused.empty())
        parts.push_back(refusedCertificatesText(kept.refused));
    if (kept.unreadable)
        parts.push_back(kept.answerKeptAt.empty()
                            ? std::string("Odgovor ovjeritelja sadržavao je digitalnu potvrdu koja se nije mogla "
                                          "pročitati. Odgovor je zapisan u dnevnik rada (log/trace.log); pošaljite ga "
                                          "podršci TRAVEN CA.")
                            : "Odgovor ovjeritelja sadržavao je digitalnu potvrdu koja se nije mogla pročitati. "
                              "Odgovor je sačuvan za podršku u datoteci\n" + kept.answerKeptAt
                                + "\nPošaljite ga podršci TRAVEN CA.");
    std::string note;
    for (const std::string& part : parts)
        note += (note.empty() ? "" : "\n\n") + part;
    return note;
}

std::string unkeptCertificatesText(const KeptAnswer& kept)
{
    if (kept.notForGood.empty())
        return {};
    return "Nove digitalne potvrde iz odgovora nije bilo moguće trajno sačuvati na ovom računaru. Sačuvajte ovaj "
           "tekst i pošaljite ga podršci TRAVEN CA:\n"
        + fatalReportDetails(kept);
}

std::string listedCertificateLine(const CertContextPtr& certificate, int kind)
{
    const CCertificate view(certificate);
    return std::string(kind == CPkcs11Token::DigitalSignature ? "\n• digitalni potpis" : "\n• neporecivost")
        + ", serijski br. " + view.serialNumberHex() + ", validnost do " + formatValidity(view.notAfter());
}

std::string refusedCertificatesText(const std::vector<RefusedCertificate>& refused)
{
    std::string list;
    std::vector<std::string> folders;
    bool allKept = true;
    for (const RefusedCertificate& item : refused) {
        list += listedCertificateLine(item.certificate, item.kind);
        if (item.keptAt.empty())
            allKept = false;
        else if (std::find(folders.begin(), folders.end(), folderOf(item.keptAt)) == folders.end())
            folders.push_back(folderOf(item.keptAt));
    }
    const bool one = refused.size() == 1;
    std::string kept;
    // Where it is kept only when it was kept: a failed save must not be told as one.
    if (allKept) {
        std::string where;
        for (const std::string& folder : folders)
            where += "\n" + folder;
        kept = std::string(one ? "Sačuvana je" : "Sačuvane su") + " odvojeno, samo za podršku, u folderu" + where
            + (one ? "\nProgram je neće nuditi za upis na karticu." : "\nProgram ih neće nuditi za upis na karticu.");
    } else {
        kept = one ? "Nije je bilo moguće sačuvati na ovom računaru; ovjeritelj je ima u svojoj evidenciji."
                   : "Nije ih bilo moguće sačuvati na ovom računaru; ovjeritelj ih ima u svojoj evidenciji.";
    }
    return std::string(one ? "Nova digitalna potvrda koju je poslao ovjeritelj nije upisana na pametnu karticu jer ne "
                             "odgovara zahtjevu za obnovu: ne nosi ključ ili ime imaoca s kartice, nije važeća "
                             "danas, potvrda je ovjeritelja ili nema namjenu svog mjesta na kartici:"
                           : "Nove digitalne potvrde koje je poslao ovjeritelj nisu upisane na pametnu karticu jer ne "
                             "odgovaraju zahtjevu za obnovu: ne nose ključ ili ime imaoca s kartice, nisu važeće "
                             "danas, potvrde su ovjeritelja ili nemaju namjenu svog mjesta na kartici:")
        + list + "\n\n" + kept
        + "\n\nObratite se podršci ovjeritelja i pošaljite ovu poruku i dnevnik rada (log/trace.log).";
}

std::string savedCertificatesQuestion(const std::string& folder, const std::string& list)
{
    return "Na kartici nedostaju nove digitalne potvrde koje je ovjeritelj izdao pri ranijoj obnovi. "
           "Sačuvane su na ovom računaru, u folderu " + folder + ":\n" + list
        + "\n\nŽelite li ih sada upisati na karticu? Pritisnite „U redu“ za upis ili „Odustani“ da "
          "ih ostavite za kasnije.";
}

std::string savedFoldersText(const std::vector<std::string>& folders)
{
    std::string where;
    for (const std::string& folder : folders)
        where += (where.empty() ? "" : " i ") + folder;
    return where;
}
