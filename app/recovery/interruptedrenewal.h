#pragma once

#include "platform/certificate/certificate.h"

#include <optional>
#include <string>

// A renewal whose request went out to the CA and whose answer was never taken in: the process
// was ended, or the connection broke, while the CA may already have issued the new certificates.
// A marker per card (named like the renewal lock) is written as the request starts going out
// over the made connection (a call that fails before, at the name, the connection, the proxy
// or the TLS handshake, writes none) and removed once what the CA's answer carried is kept
// (saved, or on the card); the next start that finds it tells the holder.

// Marks the card whose first certificate is `cardCertificate`; traced when it cannot.
void markRenewalCallStarted(const platform::CertContextPtr& cardCertificate);
// Removes the mark: the CA's answer has been taken in and what it carried is kept.
void clearRenewalCallStarted(const platform::CertContextPtr& cardCertificate);
// When the call of an interrupted renewal started (local time, "dd.MM.yyyy. HH:mm"), if it was.
std::optional<std::string> renewalCallStartedAt(const platform::CertContextPtr& cardCertificate);

// What became of the answer of a marked renewal when not all of it could be kept.
enum class AnswerLoss {
    Unsaved,    // certificates it carried are neither saved nor on the card
    Unreadable, // it carried a certificate that could not be read
};

// Notes `loss` in the card's mark (made anew when missing), so that the next start tells of
// it in place of the interrupted call; `keptAt` is where an unreadable answer was kept.
void noteRenewalAnswerLoss(const platform::CertContextPtr& cardCertificate, AnswerLoss loss,
                           const std::string& keptAt = {});

// At a start: what to tell the holder, once, about the last renewal of the card whose first
// certificate is `cardCertificate` that was marked and not cleared: an interrupted call, or
// each loss noted for its answer, and what to do; nothing when there was none. Takes the mark
// away. Call it while holding the card's renewal lock.
std::optional<std::string> takeInterruptedRenewalNotice(const platform::CertContextPtr& cardCertificate);
