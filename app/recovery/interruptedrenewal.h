#pragma once

#include "platform/certificate/certificate.h"

#include <optional>
#include <string>

// A renewal whose request went out to the CA and whose answer was never taken in: the process
// was ended, or the connection broke, while the CA may already have issued the new certificates.
// A marker per card (named like the renewal lock) is written as the request starts going out
// over the made connection (a call that fails before, at the name, the connection, the proxy
// or the TLS handshake, writes none) and removed once the CA's answer is in hand; the next
// start that finds it tells the holder.

// Marks the card whose first certificate is `cardCertificate`; traced when it cannot.
void markRenewalCallStarted(const platform::CertContextPtr& cardCertificate);
// Removes the mark: the CA's answer has been taken in.
void clearRenewalCallStarted(const platform::CertContextPtr& cardCertificate);
// When the call of an interrupted renewal started (local time, "dd.MM.yyyy. HH:mm"), if it was.
std::optional<std::string> renewalCallStartedAt(const platform::CertContextPtr& cardCertificate);

// At a start: what to tell the holder, once, about an interrupted renewal of the card whose
// first certificate is `cardCertificate` and what to do; nothing when there was none, or with
// `savedOffered` (saved certificates are offered next, which says it instead). Takes the mark
// away. Call it while holding the card's renewal lock.
std::optional<std::string> takeInterruptedRenewalNotice(const platform::CertContextPtr& cardCertificate,
                                                        bool savedOffered);
