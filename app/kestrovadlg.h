#pragma once

#include "app/renewal/carddata.h"
#include "diag/report.h"
#include "platform/dialogs/dialog.h"
#include "smartcard/pkcs11token.h"

struct RenewalEnd;

#include <functional>
#include <optional>
#include <string>

// The main dialog (template 102): the holder's data, the old and the new certificate.
class CKestrovaDlg : public platform::Dialog {
    Q_OBJECT
public:
    enum { IDD = 102 };

    explicit CKestrovaDlg(QWidget* parent = nullptr);
    ~CKestrovaDlg() override;

    void OnBnClickedViewOld();
    void OnBnClickedViewNew();
    void OnBnClickedArchive();
    void OnBnClickedManual();
    void OnBnClickedSettings();

    // Reads the card at start-up: fills the fields. Without a certificate on the card it waits
    // for one to be put in; when the holder gives up, it ends the dialog with result 3.
    // `expected`: certificates whose keys must all be on the card read (after a run in which
    // the card went away); until then the program waits.
    void readCardData(const std::vector<platform::CertContextPtr>& expected = {});
    // Offers to write certificates that an earlier renewal saved but the card lacks.
    void offerSavedCertificates();
    // Fills the new-certificate fields from `certificate` and puts the dialog in the
    // Renewed state.
    void showNewCertificate(const platform::CertContextPtr& certificate);
    // The code the program ends with once the dialog has closed: 0, or that of the run that
    // failed (after which the dialog closed).
    int exitCode() const { return m_exitCode; }

protected:
    void DoDataExchange(platform::DataExchange& dx) override;
    bool OnInitDialog() override;
    void OnOK() override;

private:
    // After a renewal or offer: ends the program when it failed; when the card went away,
    // waits for it and reads it again.
    void afterRun(const RenewalEnd& end);
    // Whether `end` ends the program: a failed run, or an unexpected error (its report shown
    // here). The dialog then closes with the run's exit code kept.
    bool endedBy(const RenewalEnd& end);
    // Shows the report of what the program cannot go on from and closes with its exit code.
    void endWith(const UserReport& report);
    // Fills the fields from the card data.
    void showCardState();
    // Initialises the library and reads every certificate of the cards in the readers.
    std::vector<TokenCertificate> loadCardCertificates();
    // Shows the waiting window until a card with certificates is put in (its certificates) or
    // the holder gives up (none).
    using CardComplete = std::function<bool(const std::vector<TokenCertificate>&)>;
    // `cardWithoutCertificates`: a card is in the reader, and holds no certificate.
    std::vector<TokenCertificate> waitForCard(const CardComplete& complete, bool cardWithoutCertificates);

public:
    std::string m_email;
    std::string m_firstName;
    std::string m_newIssuer;
    std::string m_oldIssuer;
    std::string m_lastName;
    std::string m_newSerial;
    std::string m_oldSerial;
    std::string m_newHolder;
    std::string m_newValidity;
    std::string m_oldValidity;
    std::string m_company;
    QIcon m_hIcon;
    CPkcs11Token m_token;
    // What was read from the card, and the certificates written to it since.
    CardData m_card;
    // The certificate the new-certificate fields show, once one was written.
    platform::CertContextPtr m_newCertificate;

private:
    int m_exitCode = 0;
    // A card error the reading of the card met that the program cannot go on from; reading
    // stops, and the program ends on it (readCardData).
    std::optional<UserReport> m_cardFailure;
};
