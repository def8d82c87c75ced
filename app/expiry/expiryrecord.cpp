/*
 * Keeps a small copy of the card's certificate data in the user's settings and turns an end of
 * validity into the text on days left. A reading of the card rewrites both kinds and clears one
 * the card lacks, while certificates newly written to it only move a kind forward to a later end.
 * Both paths pick a certificate per kind through lastEnding and store it through writeKind.
 * readCertificateRecord loads the result through readKind and leaves out a kind whose required
 * values are missing or malformed.
 */
#include "app/expiry/expiryrecord.h"

#include "app/expiry/expirytexts.h"
#include "app/renewal/carddata.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "platform/registry/registry.h"
#include "platform/registry/registrynames.h"

#include <QDateTime>
#include <QWidget>

namespace {

using platform::CertContextPtr;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;
using namespace registrynames;

struct Kind {
    const char* name;
    unsigned char keyUsage;
};

// The order here is the order of the entries readCertificateRecord returns. A certificate with
// both usage bits matches both rows and can be recorded under each kind.
constexpr Kind kKinds[] = {
    {kDigitalSignatureKind, CERT_DIGITAL_SIGNATURE_KEY_USAGE},
    {kNonRepudiationKind, CERT_NON_REPUDIATION_KEY_USAGE},
};

std::string kindPath(const Kind& kind)
{
    return std::string(kCertificateRecordKeyPath) + '\\' + kind.name;
}

// Read from the context itself: hasCertificateKeyUsage writes trace lines, and recording
// adds none.
bool isOfKind(const CertContextPtr& certificate, const Kind& kind)
{
    bool present = false;
    const unsigned char usage = certificate->keyUsageByte(&present);
    return present && (usage & kind.keyUsage) != 0;
}

// Of the certificates of `kind`, the newest, as the card's current certificate is chosen (an
// older one may stay on the card next to its renewal); null when there is none.
CertContextPtr lastEnding(const std::vector<CertContextPtr>& certificates, const Kind& kind)
{
    CertContextPtr found;
    for (const CertContextPtr& certificate : certificates)
        if (certificate && isOfKind(certificate, kind) && (!found || isNewerCertificate(*certificate, *found)))
            found = certificate;
    return found;
}

bool fromIsoUtc(const std::string& text, std::time_t& time)
{
    // The Z at the end of the stored text makes Qt read it as UTC; text without an offset would be
    // taken as local time. The output is set only on success.
    const QDateTime parsed = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    if (!parsed.isValid())
        return false;
    time = static_cast<std::time_t>(parsed.toSecsSinceEpoch());
    return true;
}

// Each write replaces the settings file; a start that finds the record as it was leaves it.
void setIfChanged(RegistryKey& key, const char* name, const RegistryValue& value)
{
    RegistryValue old;
    if (key.queryValue(name, old) == platform::RegistrySuccess && old.type == value.type && old.text == value.text
        && old.number == value.number)
        return;
    key.setValue(name, value);
}

void writeKind(const Kind& kind, const CertContextPtr& certificate)
{
    RegistryKey key;
    if (key.create(RegistryRoot::CurrentUser, kindPath(kind)) != platform::RegistrySuccess)
        return;
    setIfChanged(key, kRecordSerialNumberValue, RegistryValue::fromText(CCertificate(certificate).serialNumberHex()));
    setIfChanged(key, kRecordKeyUsageValue, RegistryValue::fromNumber(certificate->keyUsageByte()));
    setIfChanged(key, kRecordNotAfterValue, RegistryValue::fromText(isoUtc(certificate->notAfter())));
}

// Removes the values but not the key; readKind then fails on the missing serial number and the
// kind counts as not recorded. The key is opened, not created, so clearing a kind that was never
// recorded adds nothing.
void clearKind(const Kind& kind)
{
    RegistryKey key;
    if (key.open(RegistryRoot::CurrentUser, kindPath(kind)) != platform::RegistrySuccess)
        return;
    for (const char* name : {kRecordSerialNumberValue, kRecordKeyUsageValue, kRecordNotAfterValue})
        key.deleteValue(name);
}

void setHolder(const std::string& holder)
{
    RegistryKey key;
    if (key.create(RegistryRoot::CurrentUser, kCertificateRecordKeyPath) == platform::RegistrySuccess)
        setIfChanged(key, kRecordHolderValue, RegistryValue::fromText(holder));
}

// Serial number and end of validity are required, the key usage is not: when missing or of another
// type it falls back to the kind's own bit. The date is parsed last in the test, so a failure
// leaves the output untouched.
bool readKind(const Kind& kind, RecordedCertificate& recorded)
{
    RegistryKey key;
    if (key.open(RegistryRoot::CurrentUser, kindPath(kind)) != platform::RegistrySuccess)
        return false;
    RegistryValue serial, usage, notAfter;
    if (key.queryValue(kRecordSerialNumberValue, serial) != platform::RegistrySuccess || serial.type != RegistryValue::Text
        || key.queryValue(kRecordNotAfterValue, notAfter) != platform::RegistrySuccess
        || notAfter.type != RegistryValue::Text || !fromIsoUtc(notAfter.text, recorded.notAfter))
        return false;
    recorded.kind = kind.name;
    recorded.serialNumber = serial.text;
    if (key.queryValue(kRecordKeyUsageValue, usage) == platform::RegistrySuccess && usage.type == RegistryValue::Number)
        recorded.keyUsage = usage.number;
    else
        recorded.keyUsage = kind.keyUsage;
    return true;
}

QDate localDate(std::time_t time)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time), Qt::LocalTime).date();
}

} // namespace

void recordCardCertificates(const std::vector<CertContextPtr>& certificates)
{
    // An empty list or a null first entry changes nothing, so a card without certificates does not
    // wipe the record.
    if (certificates.empty() || !certificates.front())
        return;
    setHolder(certificates.front()->simpleDisplayName());
    for (const Kind& kind : kKinds) {
        if (const CertContextPtr current = lastEnding(certificates, kind))
            writeKind(kind, current);
        else
            clearKind(kind);
    }
}

void recordWrittenCertificates(const std::vector<CertContextPtr>& written)
{
    for (const Kind& kind : kKinds) {
        const CertContextPtr newest = lastEnding(written, kind);
        if (!newest)
            continue;
        RecordedCertificate recorded;
        // A kind with no readable record takes the new certificate at once. Otherwise the new one
        // must end strictly later: an equal end leaves the record alone, an end one second later
        // replaces it.
        if (!readKind(kind, recorded) || newest->notAfter() > recorded.notAfter)
            writeKind(kind, newest);
    }
    // A recorded holder name stays; only an empty one is filled, from the first entry that is not
    // null.
    if (readCertificateRecord().holder.empty())
        for (const CertContextPtr& certificate : written)
            if (certificate) {
                setHolder(certificate->simpleDisplayName());
                break;
            }
}

CertificateRecord readCertificateRecord()
{
    CertificateRecord record;
    RegistryKey key;
    if (key.open(RegistryRoot::CurrentUser, kCertificateRecordKeyPath) != platform::RegistrySuccess)
        return record;
    RegistryValue holder;
    if (key.queryValue(kRecordHolderValue, holder) == platform::RegistrySuccess && holder.type == RegistryValue::Text)
        record.holder = holder.text;
    for (const Kind& kind : kKinds) {
        RecordedCertificate recorded;
        if (readKind(kind, recorded))
            record.certificates.push_back(recorded);
    }
    return record;
}

// Counts dates, not hours: at 23:00, an end at 01:00 the next day is 1 day away. An end earlier
// today and one later today both give 0, and only the second argument tells them apart.
std::string expiryText(std::time_t notAfter, std::time_t now)
{
    // A certificate is valid up to and including its end of validity.
    return daysLeftText(localDate(now).daysTo(localDate(notAfter)), notAfter < now);
}

void showDaysLeft(QWidget* validityField, std::time_t notAfter)
{
    if (validityField)
        validityField->setToolTip(QString::fromStdString(expiryText(notAfter, std::time(nullptr))));
}
