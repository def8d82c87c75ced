#pragma once

#include "app/renewal/renewalui.h"

#include <memory>

class CKestrovaDlg;
class RenewalProgress;

// The renewal's conversation held with the main dialog's windows: message boxes over it, the
// progress window, the server error and renewal-finished dialogs.
class DialogRenewalUi : public RenewalUi {
public:
    explicit DialogRenewalUi(CKestrovaDlg& dialog);
    ~DialogRenewalUi() override;

    bool confirmRenewal() override;
    void showStep(const std::string& step) override;
    void runInBackground(const std::function<void()>& work) override;
    void endProgress() override;
    void showMessage(const std::string& text, const std::string& caption, bool warning,
                     const std::string& details = {}) override;
    bool ask(const std::string& question, const std::string& caption) override;
    void showServerError(const std::string& detail) override;
    void showNewCertificate(const platform::CertContextPtr& certificate) override;
    void showRenewalEnd() override;

private:
    RenewalProgress& progress();

    CKestrovaDlg& dialog_;
    std::unique_ptr<RenewalProgress> progress_;
};
