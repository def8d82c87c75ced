/*
 * Picks the newest certificate of each key pair and orders or filters certificate lists by that
 * choice. currentCertificateFlags makes the decision with isNewerCertificate; the ordering and
 * filtering functions read its flags by list position, so a set of flags fits only the list it was
 * computed from. Nothing is stored between calls: each function works the flags out again from the
 * list it is given.
 */
#include "app/renewal/carddata.h"

#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "diag/trace.h"

#include <algorithm>

namespace {

bool sameKeyPair(const TokenCertificate& a, const TokenCertificate& b)
{
    // Both must match: the same key ID in two slots counts as two key pairs.
    return a.slot == b.slot && a.keyId == b.keyId;
}

bool hasDigitalSignatureBit(const platform::CertificateContext& certificate)
{
    bool present = false;
    // The left operand runs first, so `present` is filled in before it is read.
    return (certificate.keyUsageByte(&present) & CERT_DIGITAL_SIGNATURE_KEY_USAGE) && present;
}

} // namespace

// Equal dates give false in both directions. Callers use that to detect a tie, and the sort below
// needs it for a consistent order.
bool isNewerCertificate(const platform::CertificateContext& a, const platform::CertificateContext& b)
{
    if (a.notAfter() != b.notAfter())
        return a.notAfter() > b.notAfter();
    return a.notBefore() > b.notBefore();
}

std::vector<bool> currentCertificateFlags(const std::vector<TokenCertificate>& certificates)
{
    std::vector<bool> current(certificates.size(), false);
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        // The newest of its key pair; of two alike the later found (a renewal adds its own).
        bool newest = true;
        for (std::size_t j = 0; j < certificates.size() && newest; ++j) {
            if (j == i || !sameKeyPair(certificates[i], certificates[j]))
                continue;
            const auto& mine = *certificates[i].certificate;
            const auto& other = *certificates[j].certificate;
            // On a tie the higher position wins, so exactly one certificate per key pair stays
            // current. With equal dates at positions 0 and 2, 0 loses because 2 > 0, while 2 keeps
            // its flag.
            if (isNewerCertificate(other, mine) || (!isNewerCertificate(mine, other) && j > i))
                newest = false;
        }
        current[i] = newest;
    }
    return current;
}

std::vector<TokenCertificate> orderCardCertificates(std::vector<TokenCertificate> found)
{
    // The flags go by position in `found`, so positions are sorted and `found` stays as it is
    // until the sort is done.
    const std::vector<bool> current = currentCertificateFlags(found);
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Current ones in slot order, the digital-signature one first; older ones by slot, newest first.
    const auto rank = [&](std::size_t i) {
        return current[i] ? (hasDigitalSignatureBit(*found[i].certificate) ? 0 : 1) : 2;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        if (found[a].slot != found[b].slot)
            return found[a].slot < found[b].slot;
        // Within one slot just the older ones are compared by date; current ones of equal rank
        // keep the order they were found in, thanks to the stable sort.
        return rank(a) == 2 && isNewerCertificate(*found[a].certificate, *found[b].certificate);
    });

    std::vector<TokenCertificate> ordered;
    ordered.reserve(found.size());
    for (std::size_t i : order) {
        const TokenCertificate& entry = found[i];
        traceLog("Card certificate nr. %d: slot %d, key ID %s, serial %s, valid until %s, %s",
                 static_cast<int>(ordered.size()), entry.slot,
                 bytesToHex(entry.keyId.bytes.data(), static_cast<unsigned>(entry.keyId.bytes.size())).c_str(),
                 CCertificate(entry.certificate).serialNumberHex().c_str(), isoUtc(entry.certificate->notAfter()).c_str(),
                 current[i] ? "current" : "older");
        // Moved last, since the trace above still reads the entry; each position occurs once in
        // `order`.
        ordered.push_back(std::move(found[i]));
    }
    return ordered;
}

std::vector<TokenCertificate> currentFirst(const std::vector<TokenCertificate>& certificates)
{
    const std::vector<bool> current = currentCertificateFlags(certificates);
    std::vector<TokenCertificate> ordered;
    // Two passes, current then older, keep the list order within each part.
    for (const bool pass : {true, false})
        for (std::size_t i = 0; i < certificates.size(); ++i)
            if (current[i] == pass)
                ordered.push_back(certificates[i]);
    return ordered;
}

std::vector<platform::CertContextPtr> currentCertificates(const std::vector<TokenCertificate>& certificates)
{
    const std::vector<bool> current = currentCertificateFlags(certificates);
    std::vector<platform::CertContextPtr> list;
    for (std::size_t i = 0; i < certificates.size(); ++i)
        if (current[i])
            list.push_back(certificates[i].certificate);
    return list;
}

std::vector<platform::CertContextPtr> certificateContexts(const std::vector<TokenCertificate>& certificates)
{
    std::vector<platform::CertContextPtr> list;
    for (const TokenCertificate& entry : certificates)
        list.push_back(entry.certificate);
    return list;
}
