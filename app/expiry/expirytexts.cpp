/*
 * Turns day counts, check results and recorded certificates into the sentences an expiry reminder
 * shows its holder. The functions keep no state and build their text from their arguments alone,
 * so they can be called in any order. The wording of daysLeftText is made to be passed on to
 * reminderCertificateLine. Most of the branching serves grammar, since the noun and verb forms
 * change with the number.
 */
#include "app/expiry/expirytexts.h"

#include "platform/registry/registrynames.h"

std::string daysLeftText(long long days, bool ended)
{
    if (!ended) {
        // A certificate that still holds but has no whole day left ends today; a negative count
        // without `ended` lands here too.
        if (days <= 0)
            return "ističe danas";
        if (days == 1)
            return "ističe sutra";
        // 1, 21, 31, 101 dan; 11 and 2 to 20 dana.
        const bool singular = days % 10 == 1 && days % 100 != 11;
        // 21 gives "za 21 dan", while 111 gives "za 111 dana", because 111 % 100 is 11.
        return "ističe za " + std::to_string(days) + (singular ? " dan" : " dana");
    }
    // `ended` decides the tense, not the sign: a certificate that ran out earlier today has 0 days
    // and is already past.
    if (days >= 0)
        return "istekla je danas";
    if (days == -1)
        return "istekla je jučer";
    // After "prije" the genitive: "dana" for every number.
    return "istekla je prije " + std::to_string(-days) + " dana";
}

std::string quietResultText(ExpiryCheckResult result, std::uint32_t reminderDays)
{
    // Any other result is worded as nothing due, so results that call for a reminder must not come
    // here.
    if (result == kExpiryNothingRecorded)
        return "Nema zapisanih digitalnih potvrda: pokrenite program Kestrova s pametnom karticom u čitaču.";
    std::string period;
    if (reminderDays == 0)
        period = "danas";
    else if (reminderDays == 1)
        period = "danas ni sutra";
    else // after "narednih" the genitive: "dana" for every number
        period = "u narednih " + std::to_string(reminderDays) + " dana";
    return "Obnova još nije potrebna: nijedna digitalna potvrda ne ističe " + period + ".";
}

std::string reminderCertificateLine(const RecordedCertificate& certificate, const std::string& daysLeft,
                                    const std::string& validity)
{
    // Any kind other than non-repudiation is worded as a digital signature certificate.
    const char* kind = certificate.kind == registrynames::kNonRepudiationKind ? "za neporecivost" : "za digitalni potpis";
    return "Digitalna potvrda " + std::string(kind) + ", serijski br. " + certificate.serialNumber + ", " + daysLeft
        + " (" + validity + ").";
}

std::string reminderSummaryText(int expired, int due)
{
    // Expired certificates take precedence: with 1 expired and 2 due, the summary speaks only of
    // the expired one.
    if (expired > 0)
        return expired == 1 ? "Digitalna potvrda je istekla" : "Digitalne potvrde su istekle";
    return due == 1 ? "Digitalna potvrda uskoro ističe" : "Digitalne potvrde uskoro ističu";
}

std::string reminderHolderLine(const std::string& holder)
{
    return "Imaoc: " + holder;
}

std::vector<std::string> reminderAdviceLines(int due, int expired)
{
    // Due advice comes before expired advice; both can appear, and two zero counts give an empty
    // list.
    std::vector<std::string> lines;
    if (due == 1)
        lines.push_back("Obnovite je programom Kestrova prije isteka: isteklu potvrdu više nije moguće obnoviti.");
    else if (due > 1)
        lines.push_back("Obnovite ih programom Kestrova prije isteka: istekle potvrde više nije moguće obnoviti.");
    if (expired == 1)
        lines.push_back("Istekla potvrda se ne može obnoviti: novu pametnu karticu naručite lično kod ovjeritelja.");
    else if (expired > 1)
        lines.push_back("Istekle potvrde se ne mogu obnoviti: novu pametnu karticu naručite lično kod ovjeritelja.");
    return lines;
}
