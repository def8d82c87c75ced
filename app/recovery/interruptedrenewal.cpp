#include "app/recovery/interruptedrenewal.h"

#include "app/recovery/renewallock.h"
#include "diag/trace.h"
#include "platform/files.h"

#include <QDateTime>
#include <QFile>

namespace {

QString markerDirectory()
{
    return QString::fromStdString(platform::dataDirectory("interrupted"));
}

QString markerPath(const platform::CertContextPtr& cardCertificate)
{
    return markerDirectory() + QLatin1Char('/') + QString::fromStdString(cardKeyName(cardCertificate));
}

} // namespace

void markRenewalCallStarted(const platform::CertContextPtr& cardCertificate)
{
    std::string error;
    QFile marker(markerPath(cardCertificate));
    const QByteArray started = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy. HH:mm")).toUtf8();
    if (!platform::makePrivateDirectory(QFile::encodeName(markerDirectory()).toStdString(), error)
        || !marker.open(QIODevice::WriteOnly | QIODevice::Truncate) || marker.write(started) != started.size()
        || !marker.flush()) {
        traceLog("Interrupted renewal marker not written: %s: %s", qPrintable(marker.fileName()),
                 error.empty() ? qPrintable(marker.errorString()) : error.c_str());
    }
}

void clearRenewalCallStarted(const platform::CertContextPtr& cardCertificate)
{
    QFile::remove(markerPath(cardCertificate));
}

std::optional<std::string> renewalCallStartedAt(const platform::CertContextPtr& cardCertificate)
{
    QFile marker(markerPath(cardCertificate));
    if (!marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    return marker.read(64).toStdString();
}

std::optional<std::string> takeInterruptedRenewalNotice(const platform::CertContextPtr& cardCertificate,
                                                        bool savedOffered)
{
    const std::optional<std::string> started = renewalCallStartedAt(cardCertificate);
    if (!started)
        return std::nullopt;
    clearRenewalCallStarted(cardCertificate);
    // The answer arrived and was saved: the offer of the saved certificates says it all.
    if (savedOffered)
        return std::nullopt;
    traceLog("Interrupted renewal found: the call to the service started %s, no answer was taken in",
             started->c_str());
    return "Prethodna obnova digitalnih potvrda ove kartice prekinuta je " + *started
        + " dok je program slao zahtjev ovjeritelju ili čekao njegov odgovor. "
          "Moguće je da je ovjeritelj tada izdao nove digitalne potvrde, ali one nisu stigle do "
          "ovog računara i nisu upisane na karticu.\n\nPrije nove obnove obratite se podršci "
          "TRAVEN CA i navedite datum i vrijeme prekinute obnove.";
}
