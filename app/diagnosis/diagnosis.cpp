/*
 * Runs nine numbered checks in a fixed order, prints their findings as one report and returns the
 * code of the first failure. Each check opens a section on the Report object, writes its lines and
 * closes with ok, fail or skip. The certificates go from checkCard to checkCertificates, which
 * orders them, and from there to checkInterruptedRenewal. Warnings from the lower layers gather in
 * reportedWarnings and are printed above the next verdict. The module has to load before the card
 * is read, and it stays initialised until the provider check is done.
 */
#include "app/diagnosis/diagnosis.h"

#include "app/diagnosis/diagnosistexts.h"
#include "app/expiry/expirycheck.h"
#include "app/expiry/expiryrecord.h"
#include "app/recovery/interruptedrenewal.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/certificateinstall.h"
#include "app/renewal/carddata.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "config/configuration.h"
#include "config/secretstore.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "platform/registry/registry.h"
#include "platform/registry/registrynames.h"
#include "platform/signing/signing.h"
#include "service/connectiontest.h"
#include "service/credentials.h"
#include "smartcard/pkcs11loader.h"
#include "smartcard/pkcs11token.h"
#include "ui/connectiontexts.h"

#include <QDateTime>
#include <QLocale>

#include <openssl/crypto.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

namespace {

using platform::RegistryRoot;
using platform::RegistryValue;

// Dates read the same whatever the locale of the session.
const QLocale kBosnian(QLocale::Bosnian, QLocale::LatinScript, QLocale::BosniaAndHerzegowina);

// What the layers report while the diagnosis runs (warnings: they end nothing) goes into the
// report instead of a window.
std::vector<std::string> reportedWarnings;

void diagnosisReportHandler(const UserReport& report)
{
    // Only the text is kept; it waits here until the running section gets its verdict.
    reportedWarnings.push_back(report.text);
}

// Installs the handler above for the diagnosis' lifetime.
class ReportsAsLines {
public:
    ReportsAsLines() : previous_(setUserReportHandler(diagnosisReportHandler)) {}
    ~ReportsAsLines() { setUserReportHandler(previous_); }
    // Not copyable, since each copy would put the previous handler back once more, perhaps while
    // the original is still meant to collect.
    ReportsAsLines(const ReportsAsLines&) = delete;
    ReportsAsLines& operator=(const ReportsAsLines&) = delete;

private:
    UserReportHandler previous_;
};

// `text` with every control character, the line feed too unless `lines`, as "\x1b" or
// "\u009b": what the card, the settings, a proxy or the service sent cannot drive the
// terminal or make lines of the report.
std::string printable(const std::string& text, bool lines = false)
{
    // The size is passed along, so a NUL inside the text does not cut it short; it comes out as
    // \x00.
    const QString decoded = QString::fromUtf8(text.data(), qsizetype(text.size()));
    bool plain = true;
    for (const QChar c : decoded)
        plain = plain && (c.category() != QChar::Other_Control || (lines && c == QLatin1Char('\n')));
    if (plain)
        return text;
    QString out;
    for (const QChar c : decoded) {
        if (c.category() != QChar::Other_Control || (lines && c == QLatin1Char('\n')))
            out += c;
        else
            out += QString::asprintf(c.unicode() < 0x80 ? "\\x%02x" : "\\u%04x", unsigned(c.unicode()));
    }
    return out.toStdString();
}

// The report on standard output, one section per check, each ending in its verdict line:
// "<number>. <title>: OK", or a failed (kFailedLineFormat) or skipped (kSkippedLineFormat) line.
class Report {
public:
    // Has to come first in every check, because the verdict line repeats this number and title.
    // The title is kept as a pointer and must live as long as the section; the callers pass
    // constants.
    void section(int number, const char* title)
    {
        number_ = number;
        title_ = title;
        std::printf("\n== %d. %s ==\n", number, title);
    }
    // Line feeds part lines; any other control character (a terminal's escape sequence in a
    // text a peer sent, say) is printed as its code.
    void line(const std::string& text)
    {
        std::printf("%s\n", printable(text, true).c_str());
    }
    // Each verdict flushes stdout, so in a file or a pipe the finished sections are already there
    // while a later check waits for the card or the network.
    void ok()
    {
        flushWarnings();
        std::printf("%d. %s: OK\n", number_, title_);
        std::fflush(stdout);
    }
    // `why` is printed as it is, without the control-character filter of line(). Callers therefore
    // build it from fixed texts and slot numbers, and give anything that came from outside to
    // line() first.
    void fail(int code, const std::string& why)
    {
        flushWarnings();
        std::printf(kFailedLineFormat, number_, title_, code, why.c_str());
        std::fflush(stdout);
        // The first failure in the order of the checks wins, not the lowest code: a last PIN try
        // (16) in section 3 followed by an unreachable service (15) in section 7 returns 16.
        if (result_ == kDiagnosisAllGood)
            result_ = code;
    }
    // Leaves the result alone. Each skip in these checks follows a failure that has already set
    // the code, so a run with a skipped section does not end with 0.
    void skip(const std::string& why)
    {
        flushWarnings();
        std::printf(kSkippedLineFormat, number_, title_, why.c_str());
        std::fflush(stdout);
    }
    int result() const { return result_; }

private:
    void flushWarnings()
    {
        // Goes through line(), so a warning's text gets the same control-character filter as the
        // rest of the report.
        for (const std::string& warning : reportedWarnings)
            line(kWarningLabel + warning);
        // Emptied so that the next section does not print the same warnings again.
        reportedWarnings.clear();
    }

    int number_ = 0;
    const char* title_ = "";
    int result_ = kDiagnosisAllGood;
};

// Keeps a value on one line: a line feed in it becomes \x0a. The result holds no control
// characters any more, so passing through line() afterwards does not change it.
std::string quoted(const std::string& text)
{
    return "\"" + printable(text) + "\"";
}

// Blank-padded PKCS#11 text without its padding.
std::string padded(const unsigned char* field, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    // The length 2 is needed because the set of characters to drop includes NUL, which would
    // otherwise end the string. Only the end is trimmed: "MY CARD  " gives "MY CARD", and a field
    // of nothing but padding gives an empty text.
    const std::size_t end = text.find_last_not_of(" \0", std::string::npos, 2);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The number in hex, then the names of the bits that are set: slot flags 5 give "0x0005
// CKF_TOKEN_PRESENT CKF_HW_SLOT". A bit without a row in `names` still shows in the number.
std::string flagNames(CK_FLAGS flags, const std::vector<std::pair<CK_FLAGS, const char*>>& names)
{
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%04lx", flags);
    std::string text = hex;
    for (const auto& [flag, name] : names)
        if (flags & flag)
            text += std::string(" ") + name;
    return text;
}

const std::vector<std::pair<CK_FLAGS, const char*>> kSlotFlags = {
    {CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
    {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
    {CKF_HW_SLOT, "CKF_HW_SLOT"},
};

const std::vector<std::pair<CK_FLAGS, const char*>> kTokenFlags = {
    {CKF_TOKEN_INITIALIZED, "CKF_TOKEN_INITIALIZED"},
    {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED"},
    {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
    {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
    {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
};

void checkVersion(Report& report, const std::string& versionLine)
{
    report.section(1, kVersionTitle);
    report.line(versionLine);
    report.ok();
}

bool checkModule(Report& report)
{
    report.section(2, kModuleTitle);
    const bool loaded = loadPkcs11Module();
    // Fetched after the load and printed whether or not it worked, so a failure shows which
    // modules were tried and what came of each.
    const std::vector<ModuleAttempt>& attempts = pkcs11ModuleAttempts();
    if (attempts.empty())
        report.line(kNoModuleTried);
    for (const ModuleAttempt& attempt : attempts)
        report.line(kModuleTriedLabel + attempt.source + ": " + (attempt.path.empty() ? "-" : attempt.path) + ": "
                    + attempt.result);
    if (!loaded) {
        report.fail(kDiagnosisNoModule, kNoModuleLoaded);
        return false;
    }
    // Matches the loader's result text word for word; if the loader words it differently, this
    // line drops out of the report while the check still passes.
    for (const ModuleAttempt& attempt : attempts)
        if (attempt.result == "loaded")
            report.line(kModuleLoadedLabel + attempt.path + " (" + attempt.source + ")");
    report.ok();
    return true;
}

// Reads the card; false, with `certificates` empty, when the card cannot be read.
bool checkCard(Report& report, CPkcs11Token& token, std::vector<TokenCertificate>& certificates)
{
    report.section(3, kCardTitle);
    // Closes the section for a PKCS#11 error at any step, also halfway through the slots. Clearing
    // the certificates makes section 4 skip instead of judging a card that was only partly read;
    // the constant false lets each caller return at once.
    const auto unreadable = [&](const CardStatus& status) {
        certificates.clear();
        report.line(status.text());
        report.fail(kDiagnosisNoCard, kCardUnreadable);
        return false;
    };
    token.reset();
    if (const CardStatus status = token.initCryptoki(); !status.ok())
        return unreadable(status);
    // Called for its status alone; the number of slots in the report comes from the descriptions
    // below.
    if (const CardResult<CK_ULONG> count = token.slotCount(); !count.ok())
        return unreadable(count.status);
    CardResult<std::vector<TokenCertificate>> found = token.getCertificates();
    if (!found.ok())
        return unreadable(found.status);
    // Handed out before the slots are judged, so a card that fails below for another reason than a
    // PKCS#11 error, such as a locked PIN, keeps its certificates for section 4.
    certificates = std::move(found.value);
    const std::vector<std::string> descriptions = token.getSlotDescriptions();
    report.line(kSlotCountLabel + std::to_string(descriptions.size()));
    int usable = 0;
    // This and fewTries stay empty until a slot has the problem, and then keep the first such
    // slot: with slots 0 and 1 both locked, the verdict names slot 0.
    std::string locked;
    std::string fewTries;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const int slot = static_cast<int>(i);
        const CK_SLOT_INFO slotInfo = token.slotInfo(slot);
        report.line(kSlotLabel + std::to_string(i) + ": " + quoted(padded(slotInfo.slotDescription,
                                                                     sizeof slotInfo.slotDescription))
                    + kFlagsLabel + flagNames(slotInfo.flags, kSlotFlags));
        CK_TOKEN_INFO info{};
        // A slot whose id is no longer valid stays listed but does not count as usable, and the
        // loop goes on. Any other error makes the whole card unreadable.
        if (const CardStatus status = token.tokenInfo(slot, info); !status.ok()) {
            if (status.rv == CKR_SLOT_ID_INVALID)
                continue;
            return unreadable(status);
        }
        report.line(kTokenLabel + quoted(padded(info.label, sizeof info.label)) + kTokenSerialLabel
                    + quoted(padded(info.serialNumber, sizeof info.serialNumber)) + kTokenModelLabel
                    + quoted(padded(info.model, sizeof info.model)) + kFlagsLabel
                    + flagNames(info.flags, kTokenFlags));
        // The PIN flags of an uninitialised token are not considered; it only shows in the report.
        if (!(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        ++usable;
        if ((info.flags & CKF_USER_PIN_LOCKED) && locked.empty())
            locked = std::to_string(i);
        // The final try is tested before the low count, because a token may set both flags and the
        // more urgent text should win.
        if (fewTries.empty() && (info.flags & CKF_USER_PIN_FINAL_TRY))
            fewTries = kPinOfSlot + std::to_string(i) + kPinFinalTry;
        else if (fewTries.empty() && (info.flags & CKF_USER_PIN_COUNT_LOW))
            fewTries = kPinOfSlot + std::to_string(i) + kPinFewTries;
    }
    // The first condition that holds gives the verdict: no slots, no initialised token, a locked
    // PIN, few tries. One locked slot is enough to fail the card, even when another slot is
    // usable.
    if (descriptions.empty()) {
        report.fail(kDiagnosisNoCard, kNoCardInReader);
        return false;
    }
    if (usable == 0) {
        report.fail(kDiagnosisNoCard, kNoTokenInitialized);
        return false;
    }
    if (!locked.empty()) {
        report.fail(kDiagnosisNoCard, kPinOfSlot + locked + kPinLocked);
        return false;
    }
    // The card is usable, but a wrong PIN at the renewal may lock it.
    if (!fewTries.empty()) {
        // Fails with its own code but returns true, so the later checks still treat the card as
        // read.
        report.fail(kDiagnosisPinFewTries, fewTries);
        return true;
    }
    report.ok();
    return true;
}

// The card's certificates as the renewal orders them (empty when unread), for the later checks.
std::vector<TokenCertificate> checkCertificates(Report& report, bool cardRead, std::vector<TokenCertificate> found)
{
    report.section(4, kCertificatesTitle);
    if (!cardRead) {
        report.skip(kCardNotRead);
        return {};
    }
    if (found.empty()) {
        report.fail(kDiagnosisNoHolderCertificate, kNoCertificates);
        return {};
    }
    // From here on index 0 is the holder's certificate: it gets the holder's label, its end date
    // decides the verdict, and checkInterruptedRenewal looks up the mark by it.
    std::vector<TokenCertificate> ordered = orderCardCertificates(std::move(found));
    // Runs parallel to `ordered`, so it has to be computed after the ordering.
    const std::vector<bool> current = currentCertificateFlags(ordered);
    // Taken once, so all the expiry texts and the verdict are measured against the same moment.
    const std::time_t now = std::time(nullptr);
    bool signature = false;
    bool nonRepudiation = false;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const CCertificate certificate(ordered[i].certificate);
        const bool ds = hasCertificateKeyUsage(ordered[i].certificate, CERT_DIGITAL_SIGNATURE_KEY_USAGE);
        const bool nr = hasCertificateKeyUsage(ordered[i].certificate, CERT_NON_REPUDIATION_KEY_USAGE);
        // Only current certificates count towards the two kinds the card must have; an older one
        // is listed, but does not make up for a missing one.
        if (current[i]) {
            signature = signature || ds;
            nonRepudiation = nonRepudiation || nr;
        }
        std::string usage;
        if (ds)
            usage = "digitalSignature";
        // A certificate with both usages reads "digitalSignature, nonRepudiation" and counts for
        // both kinds.
        if (nr)
            usage += std::string(usage.empty() ? "" : ", ") + "nonRepudiation";
        const std::time_t notAfter = certificate.notAfter();
        // Index 0 is tested first, so the holder's label applies whatever its flag in `current`
        // says.
        report.line(std::string(i == 0         ? kHolderCertificateLabel
                                : current[i] ? kCertificateLabel
                                             : kOlderCertificateLabel)
                    + kCertificateSlotLabel + std::to_string(ordered[i].slot) + "): "
                    + quoted(certificate.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE)));
        report.line(kIssuerLabel + quoted(certificate.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE,
                                                                     CERT_NAME_ISSUER_FLAG)));
        report.line(kSerialNumberLabel + certificate.serialNumberHex());
        report.line(kKeyUsageLabel + (usage.empty() ? std::string("-") : usage));
        report.line(kValidityLabel + isoUtc(notAfter) + " (" + formatValidity(notAfter, kBosnian) + "), "
                    + expiryText(notAfter, now));
    }
    const CCertificate holder(ordered.front().certificate);
    // What the next start offers to write onto the card.
    const std::vector<SavedCertificate> saved = writableSavedCertificates(ordered);
    // Listed before the verdict, so the paths appear even when another problem decides the code.
    for (const SavedCertificate& certificate : saved)
        report.line(kSavedNotOnCardLabel + certificate.path);
    // One verdict for the section, with a missing kind first, then an ended holder's certificate,
    // then saved ones. An ended certificate with a saved one waiting gives 12, not 17. The
    // comparison is strict, so a certificate ending this very second has not ended yet.
    if (!signature)
        report.fail(kDiagnosisNoHolderCertificate, kNoSignatureCertificate);
    else if (!nonRepudiation)
        report.fail(kDiagnosisNoHolderCertificate, kNoNonRepudiationCertificate);
    else if (holder.notAfter() < now)
        report.fail(kDiagnosisNoHolderCertificate, kHolderCertificateEnded);
    else if (!saved.empty())
        report.fail(kDiagnosisSavedNotOnCard, kSavedNotOnCard);
    else
        report.ok();
    // Returned after a failed verdict too, since section 9 needs the holder's certificate even
    // when it has ended.
    return ordered;
}

// Default leaves the switch and shares the return at the end, which also keeps the result from
// ever being null.
const char* sourceText(SettingSource source)
{
    switch (source) {
    case SettingSource::User:
        return kSourceUser;
    case SettingSource::Machine:
        return kSourceMachine;
    case SettingSource::Default:
        break;
    }
    return kSourceDefault;
}

// Tells only whether the secret can be read, never its value.
std::string secretText(const std::string& name)
{
    std::string secret;
    const SecretStatus status = readSecret(name, secret);
    // Wiped before the status is looked at, so every way out is covered. OPENSSL_cleanse is used
    // because a plain memset on a string about to be destroyed may be optimised away.
    OPENSSL_cleanse(secret.data(), secret.size());
    switch (status) {
    case SecretStatus::Ok:
        return kSecretStored;
    case SecretStatus::NotFound:
        return kSecretNotStored;
    case SecretStatus::Unavailable:
        break;
    }
    return kSecretStoreUnavailable;
}

// A hive that is there but cannot be read: the program then goes on without its settings.
std::string hiveProblem(RegistryRoot root)
{
    platform::RegistryKey key;
    const std::int32_t status = key.open(root, kSettingsKeyPath);
    // A hive that does not exist is no problem; a program that was never configured has none.
    if (status == platform::RegistrySuccess || status == platform::RegistryNotFound)
        return {};
    return (status == platform::RegistryInvalidData ? kHiveInvalid : kHiveUnreadable) + std::to_string(status) + ")";
}

void checkSettings(Report& report, const CConfiguration& settings)
{
    report.section(5, kSettingsTitle);
    // Holds the first hive that could not be read and is judged only at the end, so the settings
    // in force are listed in any case. With both hives unreadable the verdict names the user's,
    // which is looked at first.
    std::string problem;
    for (const auto& [root, name] : {std::pair{RegistryRoot::CurrentUser, kSourceUser},
                                     std::pair{RegistryRoot::LocalMachine, kSourceMachine}}) {
        std::string folders;
        for (const std::string& dir : platform::registryHiveDirectories(root))
            folders += (folders.empty() ? "" : ", ") + dir;
        const std::string hive = hiveProblem(root);
        report.line(std::string(kHiveLabel) + name + "): " + folders + (hive.empty() ? "" : ": " + hive));
        if (!hive.empty() && problem.empty())
            problem = std::string(kHiveOf) + name + kHiveNotRead;
    }
    const std::string key = settings.keyPath;
    // Prints a value together with where it came from. The source is looked up by the same name
    // that is printed, so `name` has to be the exact name of the registry value.
    auto text = [&](const char* name, const std::string& value, bool machineCounts = false) {
        report.line(std::string(name) + " = " + quoted(value) + kSourceLabel
                    + sourceText(settingSource(key, name, RegistryValue::Text, machineCounts)) + ")");
    };
    auto number = [&](const char* name, std::uint32_t value, bool machineCounts = false) {
        report.line(std::string(name) + " = " + std::to_string(value) + kSourceLabel
                    + sourceText(settingSource(key, name, RegistryValue::Number, machineCounts)) + ")");
    };
    using namespace registrynames;
    number(kEnableProxyValue, settings.enableProxy);
    text(kProxyNameValue, settings.proxyName);
    number(kProxyPortValue, settings.proxyPort);
    text(kProxyUsernameValue, settings.proxyUsername);
    // For the password the report says only whether one is stored, with a remark when the user's
    // settings hold a text value of that name as well.
    report.line(std::string(kProxyPasswordValue) + ": " + secretText(proxyPasswordSecretName(key))
                + (settingSource(key, kProxyPasswordValue, RegistryValue::Text, false) == SettingSource::User
                       ? kAlsoInSettingsFile
                       : ""));
    // The address comes from the same two calls as in checkConnection, so both sections show the
    // same one.
    text(kHttpsServerValue, shownAddress(serviceAddress(settings)));
    // The same calls supply the files that checkCredentials tests, so the paths shown here are the
    // ones section 6 judges.
    text(kClientKeyFileValue, writeClientKeyFile(), true);
    text(kCaCertificateFileValue, writeCaCertificateFile(), true);
    report.line(std::string(kClientKeyPasswordName) + ": "
                + secretText(std::string(kSettingsKeyPath) + '\\' + kClientKeyPasswordName));
    // Stays unused when neither the user's nor the machine's settings hold the number; the default
    // is printed then.
    RegistryValue days;
    number(kReminderDaysValue,
           platform::queryUserThenMachine(kSettingsKeyPath, kReminderDaysValue, RegistryValue::Number, days)
               ? days.number
               : kDefaultReminderDays,
           true);
    if (problem.empty())
        report.ok();
    else
        report.fail(kDiagnosisSettingsUnreadable, problem);
}

// The check a renewal makes before its call, with the key password read as it reads it.
void checkCredentials(Report& report)
{
    report.section(6, kCredentialsTitle);
    const std::string keyFile = writeClientKeyFile();
    const std::string caFile = writeCaCertificateFile();
    // An empty answer means the credentials can be used. The password text is a temporary that
    // lives until this statement ends, so its pointer must not be kept beyond the call.
    const std::string problem = checkServiceCredentials(keyFile, caFile, readKeyPasswordText().c_str());
    if (problem.empty()) {
        report.ok();
        return;
    }
    // The detailed problem goes through line() and its filter; the verdict below uses a fixed
    // text.
    report.line(problem);
    report.fail(kDiagnosisCredentialsUnusable, kCredentialsUnusable);
}

void checkConnection(Report& report, const CConfiguration& settings)
{
    report.section(7, kConnectionTitle);
    report.line(kAddressLabel + shownAddress(serviceAddress(settings)));
    // The runner handed in calls the test directly on this thread; there is no window here that
    // has to stay responsive meanwhile.
    const ConnectionTestResult result =
        testServiceConnection(settings, [](const std::function<void()>& test) { test(); });
    // The trace gets the stage's name, the report the text meant for the reader.
    traceLog("Connection test stage: %s", connectionStageName(result.stage));
    report.line(std::string(kStageLabel) + stageText(result.stage));
    if (!result.detail.empty())
        report.line(kDetailLabel + result.detail);
    report.line(kMessageLabel + connectionResultText(result));
    // Reaching any stage short of Connected counts as a failure.
    if (result.stage == ConnectionStage::Connected)
        report.ok();
    else
        report.fail(kDiagnosisServiceUnreachable, kServiceUnreachable);
}

// The provider a renewal opens first, opened as it opens it (needs the card's module initialised).
void checkProvider(Report& report, bool cardRead)
{
    using namespace platform;
    // A failure to open has three outcomes. Registration errors are reported with or without a
    // card. Any other error says little about the provider when the card was not read, so the
    // check is skipped then, and fails only when the card was readable.
    report.section(8, kProviderTitle);
    constexpr const char* name = "Personal CSP";
    report.line(std::string(kProviderLabel) + quoted(name));
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextA(&provider, nullptr, name, PROV_RSA_FULL, 0)) {
        // Opening it was the whole test, so the handle is given back at once.
        CryptReleaseContext(provider, 0);
        report.ok();
        return;
    }
    // Read directly after the failed call, before printing or anything else can replace the error.
    const std::uint32_t error = GetLastError();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(error));
    report.line(std::string(kProviderErrorLabel) + code);
    // Its registration is checked before the card is reached.
    if (error == NTE_KEYSET_NOT_DEF)
        report.fail(kDiagnosisNoProvider, kProviderNotRegistered);
    else if (error == NTE_PROV_TYPE_NOT_DEF || error == NTE_PROV_TYPE_NO_MATCH || error == NTE_PROV_DLL_NOT_FOUND)
        report.fail(kDiagnosisNoProvider, kProviderBadlyRegistered);
    else if (!cardRead)
        report.skip(kCardNotRead);
    else
        report.fail(kDiagnosisNoProvider, kProviderNotOpened);
}

void checkInterruptedRenewal(Report& report, const std::vector<TokenCertificate>& card)
{
    report.section(9, kInterruptedTitle);
    // Empty when the card was not read or holds no certificates; without this return, front()
    // below would be undefined.
    if (card.empty()) {
        report.skip(kCardCertificatesNotRead);
        return;
    }
    // Read only: the mark stays for the next start to tell the holder.
    if (const std::optional<std::string> at = renewalCallStartedAt(card.front().certificate)) {
        report.line(kRequestSentLabel + *at);
        report.fail(kDiagnosisInterruptedRenewal, kRenewalInterrupted);
        return;
    }
    report.ok();
}

} // namespace

int runDiagnosis(const std::string& versionLine)
{
    traceApplicationEntry();
    traceLog("Diagnosis started");
    // Declared before the token, so it is destroyed after it: a warning raised while the token is
    // torn down still goes to the list and not to a window.
    const ReportsAsLines reports;
    Report report;
    std::printf(kReportHeadingFormat, isoUtc(std::time(nullptr)).c_str());

    checkVersion(report, versionLine);
    // Lives for the whole run, because the provider check needs the module this token initialised.
    CPkcs11Token token;
    std::vector<TokenCertificate> certificates;
    bool cardRead = false;
    if (checkModule(report)) {
        cardRead = checkCard(report, token, certificates);
    } else {
        // The section is printed even without a module, so the report has the same nine numbers in
        // every run.
        report.section(3, kCardTitle);
        report.skip(kNoModule);
    }
    // A card that failed its check may still show its certificates (a locked PIN, say).
    const bool certificatesRead = cardRead || !certificates.empty();
    // `certificates` is moved from here and must not be used afterwards; the later check takes
    // `ordered`.
    const std::vector<TokenCertificate> ordered =
        checkCertificates(report, certificatesRead, std::move(certificates));
    {
        // Read only: a look at the settings leaves them as they are.
        const CConfiguration settings(kSettingsKeyPath, CConfiguration::Access::ReadOnly);
        checkSettings(report, settings);
        checkCredentials(report);
        checkConnection(report, settings);
    }
    checkProvider(report, cardRead);
    checkInterruptedRenewal(report, ordered);
    // Without a module, or after a failed initialisation, there is nothing to finalize.
    if (isPKCS11Initialized())
        token.finalize();

    // The closing line repeats the code the process exits with, so a saved report tells it too.
    if (report.result() == kDiagnosisAllGood)
        std::fputs(kAllGoodEnd, stdout);
    else
        std::printf(kFailedEndFormat, report.result());
    std::fflush(stdout);
    traceLog("Diagnosis ended with %d", report.result());
    return report.result();
}
