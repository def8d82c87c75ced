#pragma once

#include "support/testca.h"
#include "support/serviceanswer.h"
#include "support/signingtest.h"

#include "app/kestrovadlg.h"
#include "app/renewal/carddata.h"
#include "app/renewal/renewal.h"
#include "app/renewal/renewalui.h"
#include "support/maindialog.h"
#include "support/testpki.h"
#include "support/virtualcard.h"

#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using signingtest::Reissue;
using signingtest::reissue;
using testutil::answerConfirmation;
using testutil::answerNext;
using testutil::answerPins;
using testutil::pressRenew;
using testutil::withMainDialog;

// Answers the renewal's questions in-process, from its fields, and keeps what it was shown.
// Work meant for another thread runs in place.
class ScriptedRenewalUi : public RenewalUi {
public:
    // One message, question or dialog as the holder would have seen it.
    struct Shown {
        std::string kind; // "message-box", "question", "server-error" or "renewal-end"
        std::string caption, text;
        bool warning = false;
        std::string details = {};
    };

    bool confirm = true;     // the answer to the notice before a renewal
    bool acceptOffer = true; // the answer to an OK/Cancel question
    std::vector<Shown> shown;
    std::vector<std::string> steps;
    std::function<void(const std::string&)> onStep; // runs as each step is named
    platform::CertContextPtr newCertificate;

    bool confirmRenewal() override { return confirm; }
    void showStep(const std::string& step) override
    {
        steps.push_back(step);
        if (onStep)
            onStep(step);
    }
    void runInBackground(const std::function<void()>& work) override { work(); }
    void endProgress() override {}
    void showMessage(const std::string& text, const std::string& caption, bool warning,
                     const std::string& details = {}) override
    {
        shown.push_back({"message-box", caption, text, warning, details});
    }
    bool ask(const std::string& question, const std::string& caption) override
    {
        shown.push_back({"question", caption, question});
        return acceptOffer;
    }
    void showServerError(const std::string& detail) override { shown.push_back({"server-error", {}, detail}); }
    void showNewCertificate(const platform::CertContextPtr& certificate) override { newCertificate = certificate; }
    void showRenewalEnd() override { shown.push_back({"renewal-end", {}, {}}); }
};

// One certificate object as a new process reads it from the card.
struct CardObject {
    int slot = -1;
    std::string label, id, subject, issuer, serial, value; // hexadecimal but the label
    bool token = false, isPrivate = false;
};

// The certificate an object holds.
platform::CertContextPtr certificateOf(const CardObject& object);

// What a renewal that ended the program left.
struct Evidence {
    // The dialog that told the holder: "server-error", "message-box" or "".
    std::string dialog;
    std::string caption;
    std::string text;   // of the box, or the server error dialog's message
    std::string detail; // the server error dialog's, or the box's details
    std::string icon;   // of a box: "warning", "error", "information" or "question"
    std::string tmp;    // the names in TMPDIR, each followed by a space
    std::size_t certs = 0;       // certificate objects on the card
    std::size_t requests = 0;    // requests the CA received
    std::size_t saved = 0;       // renewed certificates saved
    std::size_t answers = 0;     // answers kept for support
    std::size_t interrupted = 0; // marks of an interrupted renewal
    std::string trace;
};

// The renewal from the main dialog to the CA's test service and back onto a private copy of
// the virtual card: the service's credentials in the machine's settings and the secret store,
// the service's address in the user's, and a private temporary directory.
class RenewalTest : public testutil::PrivateCardTest {
public:
    void SetUp() override;
    void TearDown() override;

    // The settings and the secret that name the client credentials; no password removes it.
    void configureCredentials(const std::string& keyFile, const std::string& caFile,
                              const std::optional<std::string>& password);
    // A text value of the user's settings key.
    void setUserValue(const char* name, const std::string& value);
    // The proxy password in plain text in the user's settings; out of them again before the
    // look for passwords left behind.
    void plantPlainProxyPassword();
    void setUserNumber(const char* name, unsigned value);
    // Starts the test CA (the card's CA as the holders' CA) and points HTTPSServer at it.
    void startCa(servicetest::TestCa::Settings settings = {});

    // Presses "&Obnovi", confirms and types the PIN into both PIN dialogs; `last` answers the
    // dialog that ends the run (of type T).
    template <class T>
    void renew(CKestrovaDlg& dlg, const char* what, std::function<void(T*)> last)
    {
        answerConfirmation(QMessageBox::Ok, [what, last] { answerPins(2, [what, last] { answerNext<T>(what, last); }); });
        pressRenew(dlg);
    }
    // Reads the card as a start does (a main dialog, closed afterwards) and runs the renewal in
    // this process with `ui`'s answers, the PIN typed into `pinDialogs` PIN dialogs; with none,
    // a PIN dialog that comes fails the test and is cancelled. Returns how it ended; the main
    // dialog's list of the card is left in `cardAfterRun`.
    RenewalEnd runWorkflow(ScriptedRenewalUi& ui, int pinDialogs = 2);
    // Reads the card as a start does and, once `beforeOffer` has run, makes the start's offer of
    // saved certificates with `ui`'s answers, the PIN typed into `pinDialogs` PIN dialogs (the
    // writes log in to each token they write to); with none, a dialog that comes fails the test.
    // Returns how it ended.
    RenewalEnd runOffer(ScriptedRenewalUi& ui, int pinDialogs = 0,
                        const std::function<void(CKestrovaDlg&)>& beforeOffer = {});
    // The PIN typed into the next `pinDialogs` PIN dialogs; with none, any dialog that comes
    // fails the test and is cancelled.
    void guardPinDialogs(int pinDialogs);
    CardData cardAfterRun;

    // Runs a renewal that must end the program (the main dialog closes with exit code 1);
    // `before` runs first, `inDialog` in the open main dialog before "&Obnovi" is pressed.
    // Returns what the run left.
    Evidence runToTheEnd(const std::function<void()>& before, int pinDialogs = 2,
                         const std::function<void(CKestrovaDlg&)>& inDialog = {});
    // `told` (the dialog that told the holder) with what the run left besides it.
    Evidence evidence(Evidence told = {}) const;

    // The card's certificate objects, read by a new process.
    std::vector<CardObject> cardObjects() const;
    // The card's private keys as {slot index, CKA_ID in hex}, read by a new process that logs in.
    std::vector<std::pair<int, std::string>> cardKeys() const;
    // Every certificate object of the card lies on the token that holds a private key with its
    // CKA_ID, as software that pairs them on one token needs.
    void expectEachCertificateBesideItsKey() const;
    // Names of the files in `dir`, sorted; none when it does not exist.
    static std::vector<std::string> fileNamesIn(const std::filesystem::path& dir);
    // Names of the files in the private temporary directory.
    std::vector<std::string> temporaryFiles() const;
    // Names of the renewed certificates saved in the user's data directory.
    std::vector<std::string> savedFiles() const;
    // Names of the answers kept for support beside them.
    std::vector<std::string> keptAnswers() const;
    // Names of the certificates kept apart because they did not answer the requests.
    std::vector<std::string> refusedFiles() const;

    const testutil::TestPki* pki = nullptr;
    servicetest::TestCa ca;
    std::filesystem::path tmp;
    std::filesystem::path data;
    std::filesystem::path runtime; // $XDG_RUNTIME_DIR

private:
    bool plainProxyPassword_ = false;

};

} // namespace e2e
