#include "app/kestrovadlg.h"

#include "app/dialogrenewalui.h"
#include "app/expiry/expiryrecord.h"
#include "app/fatal.h"
#include "app/recovery/savedcertificates.h"
#include "app/renewal/certificateinstall.h"
#include "app/renewal/carddata.h"
#include "app/renewal/renewal.h"
#include "app/renewal/validity.h"
#include "certificates/certificate.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "res/strings.h"
#include "smartcard/cardwatch.h"
#include "smartcard/middleware.h"
#include "smartcard/pkcs11loader.h"
#include "ui/cardwaitdlg.h"
#include "ui/certmgrdialog.h"
#include "ui/configurationdlg.h"
#include "ui/manualdlg.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>

CKestrovaDlg::CKestrovaDlg(QWidget* parent)
    : platform::Dialog(IDD, parent), m_hIcon(QStringLiteral(":/images/128.png"))
{
    onCommand(1019, [this] { OnBnClickedViewOld(); });
    onCommand(1020, [this] { OnBnClickedViewNew(); });
    onCommand(1039, [this] { OnBnClickedArchive(); });
    onCommand(1016, [this] { OnBnClickedManual(); });
    onCommand(1006, [this] { OnBnClickedSettings(); });
}

CKestrovaDlg::~CKestrovaDlg() = default;

// One table serves both directions: UpdateData(false) copies members to controls, and
// UpdateData(true) copies controls to members.
void CKestrovaDlg::DoDataExchange(platform::DataExchange& dx)
{
    dx.text(1002, m_email);
    dx.text(1000, m_firstName);
    dx.text(1010, m_newIssuer);
    dx.text(1003, m_oldIssuer);
    dx.text(1017, m_lastName);
    dx.text(1011, m_newSerial);
    dx.text(1004, m_oldSerial);
    dx.text(1023, m_newHolder);
    dx.text(1012, m_newValidity);
    dx.text(1005, m_oldValidity);
    dx.text(1001, m_company);
}

bool CKestrovaDlg::OnInitDialog()
{
    platform::Dialog::OnInitDialog();
    // Big and small icon: the window icon carries every size.
    setIcon(m_hIcon);
    QApplication::setWindowIcon(m_hIcon);

    readCardData();
    if (isEnded())
        return true;

    showCardState();
    // Asked once the main window shows.
    QTimer::singleShot(0, this, [this] { offerSavedCertificates(); });
    return true;
}

std::vector<TokenCertificate> CKestrovaDlg::loadCardCertificates()
{
    traceLog("Loading PKCS#11 library...");
    m_token.reset();
    CardStatus status = m_token.initCryptoki();
    if (status.ok())
        status = m_token.slotCount().status;
    CardResult<std::vector<TokenCertificate>> found;
    if (status.ok()) {
        found = m_token.getCertificates();
        status = found.status;
    }
    // A card taken out while it is read is no card; the program waits for one.
    if (status.cardGone()) {
        traceLog("The card went away while it was read");
        return {};
    }
    // Anything else ends the program once the reading has stopped (readCardData).
    if (!status.ok() && !pkcs11ModuleMissingReport().empty()) {
        m_cardFailure = UserReport{UserReport::Fatal, pkcs11ModuleMissingReport(), "", -2};
        return {};
    }
    if (!status.ok()) {
        m_cardFailure = unexpectedError("%s", status.text().c_str());
        return {};
    }
    return std::move(found.value);
}

std::vector<TokenCertificate> CKestrovaDlg::waitForCard(const CardComplete& complete, bool cardWithoutCertificates)
{
    traceLog("No certificate on the card; waiting for a card...");
    if (cardWithoutCertificates)
        traceLog("The card in the reader holds no certificate");
    CardWatch watch(m_token);
    std::vector<TokenCertificate> found;
    CardWaitDialog* shown = nullptr;
    CardWaitDialog dialog(
        [&] {
            if (!watch.check())
                return false;
            traceLog("The tokens in the readers changed; reading the card again");
            m_token.finalize();
            found = loadCardCertificates();
            if (m_cardFailure || complete(found))
                return true;
            shown->setCardWithoutCertificates(found.empty() && !m_token.presentTokens().empty());
            return false;
        },
        [&] { return watch.interval(); });
    shown = &dialog;
    dialog.setCardWithoutCertificates(cardWithoutCertificates);
    if (!dialog.waitForCard()) {
        traceLog("Waiting for a card cancelled");
        return {};
    }
    traceLog("A card with certificates was put in");
    return found;
}

void CKestrovaDlg::readCardData(const std::vector<platform::CertContextPtr>& expected)
{
    CardData& card = m_card;

    // A card with certificates; after a run, one that holds every key the card held (a card
    // in each of two readers is back only when both are).
    const CardComplete complete = [&expected](const std::vector<TokenCertificate>& found) {
        return !found.empty() && std::all_of(expected.begin(), expected.end(), [&](const platform::CertContextPtr& c) {
                   return std::any_of(found.begin(), found.end(), [&](const TokenCertificate& f) {
                       return f.certificate->publicKeyInfoBlob() == c->publicKeyInfoBlob();
                   });
               });
    };
    std::vector<TokenCertificate> found = loadCardCertificates();
    // The card number of slot index 1, or of the only slot of a card with both keys on one token.
    const auto cardNumber = [this](std::int64_t& number) {
        const int slot = m_token.getSlotDescriptions().size() > 1 ? 1 : 0;
        CardStatus status = m_token.getTokenName(slot).status;
        CardResult<std::int64_t> id;
        if (status.ok()) {
            id = m_token.getCardID(slot);
            status = id.status;
        }
        if (!status.ok() && !status.cardGone())
            m_cardFailure = unexpectedError("%s", status.text().c_str());
        number = id.value;
        return status.ok();
    };
    std::int64_t startupCardId = 0;
    while (!complete(found) || !cardNumber(startupCardId)) {
        if (m_cardFailure) // met while reading: nothing to wait for
            break;
        // A card in the reader that was read and holds no certificate is told as such.
        found = waitForCard(complete, found.empty() && !m_token.presentTokens().empty());
        if (m_cardFailure)
            break;
        if (found.empty()) {
            platform::messageBox(loadString(StringId::NoCertificateOnCard), loadString(StringId::CardNotInReader),
                                 platform::MB_OK | platform::MB_ICONERROR, this);
            EndDialog(3);
            return;
        }
    }
    if (m_cardFailure) {
        endWith(*m_cardFailure);
        return;
    }

    card.startupCardId = startupCardId;
    card.slotDescriptions = m_token.getSlotDescriptions();
    // The holder's certificate is the newest digital-signature certificate: position 0.
    card.certificates = orderCardCertificates(std::move(found));

    const CCertificate holder(card.certificates[0].certificate);

    traceLog("Getting Personal version from registry...");
    const std::string version = pickHighestVersion(listPersonalVersions());
    traceLog("Using Personal version %s", version.c_str());

    traceLog("Retrieving certificate owner data...");
    m_firstName = holder.nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.42");
    traceLog("First name: %s", m_firstName.c_str());
    m_lastName = holder.nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.4");
    traceLog("Last name: %s", m_lastName.c_str());
    m_company = holder.nameString(CERT_NAME_ATTR_TYPE, 0, "2.5.4.10");
    traceLog("Company: %s", m_company.c_str());
    m_email = holder.nameString(CERT_NAME_EMAIL_TYPE, 0);
    traceLog("E-mail: %s", m_email.c_str());
    m_oldSerial = holder.serialNumberHex();
    traceLog("Serial number: %s", m_oldSerial.c_str());
    m_oldIssuer = holder.nameString(CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, "2.5.4.3");
    traceLog("Issuer: %s", m_oldIssuer.c_str());
    m_oldValidity = formatValidity(holder.notAfter());
    traceLog("Expiry date: %s", m_oldValidity.c_str());
    recordCardCertificates(currentCertificates(card.certificates));
}

void CKestrovaDlg::OnBnClickedViewOld()
{
    const auto& certificates = m_card.certificates;
    fatalCheck(certificates.size() > 0, "Internal inconsistency. Certificate count: %d", int(certificates.size()));
    showCertificate(this, certificates.front().certificate);
}

void CKestrovaDlg::OnBnClickedViewNew()
{
    const auto& certificates = m_card.certificates;
    // Enabled only once a new certificate is shown.
    fatalCheck(certificates.size() > 1 && m_newCertificate, "Internal inconsistency. Certificate count: %d",
               int(certificates.size()));
    showCertificate(this, m_newCertificate);
}

void CKestrovaDlg::OnBnClickedArchive()
{
    // The card's certificates, each current or older, then renewed ones kept here but not on it.
    const auto& onCard = m_card.certificates;
    const std::vector<bool> current = currentCertificateFlags(onCard);
    std::vector<ListedCertificate> listed;
    for (std::size_t i = 0; i < onCard.size(); ++i)
        listed.push_back({onCard[i].certificate, current[i] ? ListedCertificate::Current : ListedCertificate::Older});
    for (const SavedCertificate& saved : writableSavedCertificates(onCard))
        listed.push_back({saved.certificate, ListedCertificate::SavedNotOnCard});
    // Older ones a card that keeps one certificate per key gave up for their renewal.
    for (const SavedCertificate& replaced : replacedCertificatesOf(certificateContexts(onCard)))
        listed.push_back({replaced.certificate, ListedCertificate::OlderOffCard});
    showCertMgrDialog(this, listed);
}

void CKestrovaDlg::OnBnClickedManual()
{
    CManualDlg dlg(nullptr);
    dlg.DoModal();
}

void CKestrovaDlg::OnBnClickedSettings()
{
    // No parent: the framework makes this dialog its owner. The next renewal reads the
    // settings afresh.
    CConfigurationDlg dialog;
    dialog.DoModal();
}

void CKestrovaDlg::showNewCertificate(const platform::CertContextPtr& certificate)
{
    // Kept for OnBnClickedViewNew, whose button is enabled below and whose check requires it.
    m_newCertificate = certificate;
    const CCertificate renewed(certificate);
    m_newHolder = renewed.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE, 0);
    m_newSerial = renewed.serialNumberHex();
    m_newIssuer = renewed.nameString(CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, "2.5.4.3");
    m_newValidity = formatValidity(renewed.notAfter());

    setReadOnly(1002, true);
    // With OK disabled, the holder cannot start another renewal from this window by that button.
    enableItem(platform::IDOK, false);
    // Includes the four fields filled above (1023, 1010, 1011, 1012) and the button that views the
    // new certificate (1020).
    for (const int id : {1034, 1035, 1036, 1037, 1038, 1023, 1010, 1011, 1012, 1020})
        enableItem(id, true);
    // Rewrites every bound field, the e-mail included, from the members; OnOK has read the typed
    // address into m_email before a renewal gets here.
    UpdateData(false);
}

void CKestrovaDlg::offerSavedCertificates()
{
    if (isEnded())
        return;
    DialogRenewalUi ui(*this);
    afterRun(::offerSavedCertificates(ui, m_token, m_card));
}

void CKestrovaDlg::OnOK()
{
    UpdateData(true);
    DialogRenewalUi ui(*this);
    afterRun(runRenewal(ui, m_token, m_card, m_email));
}

void CKestrovaDlg::endWith(const UserReport& report)
{
    deliverUserReport(report);
    m_exitCode = report.exitCode;
    EndDialog(platform::IDCANCEL);
}

bool CKestrovaDlg::endedBy(const RenewalEnd& end)
{
    // An unexpected error is told now; a failed run has told the holder why already.
    if (end.kind == RenewalEnd::Fatal) {
        endWith(end.report);
        return true;
    }
    if (end.kind != RenewalEnd::Failed)
        return false;
    // The program ends with the run's code, as the holder was told it would.
    m_exitCode = end.exitCode;
    EndDialog(platform::IDCANCEL);
    return true;
}

void CKestrovaDlg::afterRun(const RenewalEnd& end)
{
    if (endedBy(end))
        return;
    if (end.kind != RenewalEnd::CardRemoved)
        return;
    // The card is read afresh once it is back (or at once, if it is back already), and what
    // was saved for it is offered.
    traceLog("The card went away during the run; reading it again");
    m_token.finalize();
    const std::vector<platform::CertContextPtr> expected = currentCertificates(m_card.certificates);
    m_card = CardData{};
    m_newCertificate = nullptr;
    readCardData(expected);
    if (isEnded())
        return;
    showCardState();
    QTimer::singleShot(0, this, [this] { offerSavedCertificates(); });
}

void CKestrovaDlg::showCardState()
{
    UpdateData(false);
    showDaysLeft(item(1005), m_card.certificates[0].certificate->notAfter());
}
