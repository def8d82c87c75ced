/*
 * Carries the renewal's questions, messages and progress to windows over the main dialog. One
 * progress window is created on first use and kept for later steps. The methods that show a
 * message, a question, a server error or the end of the renewal hide it before they open their own
 * modal window.
 */
#include "app/dialogrenewalui.h"

#include "app/kestrovadlg.h"
#include "app/renewalprogress.h"
#include "platform/dialogs/messagebox.h"
#include "res/strings.h"
#include "ui/renewalenddlg.h"
#include "ui/servererrordlg.h"

DialogRenewalUi::DialogRenewalUi(CKestrovaDlg& dialog) : dialog_(dialog) {}

// Defaulted here because the header only forward-declares RenewalProgress, and destroying the
// unique_ptr needs the complete type.
DialogRenewalUi::~DialogRenewalUi() = default;

RenewalProgress& DialogRenewalUi::progress()
{
    if (!progress_)
        progress_ = std::make_unique<RenewalProgress>(&dialog_);
    return *progress_;
}

bool DialogRenewalUi::confirmRenewal()
{
    // Only OK counts as consent; any other result gives false.
    return platform::messageBox(loadString(StringId::RenewalNotice), loadString(StringId::Notice),
                                platform::MB_OKCANCEL | platform::MB_ICONWARNING, &dialog_)
        == platform::IDOK;
}

void DialogRenewalUi::showStep(const std::string& step)
{
    progress().setStep(step);
}

void DialogRenewalUi::runInBackground(const std::function<void()>& work)
{
    progress().runInBackground(work);
}

void DialogRenewalUi::endProgress()
{
    // Tests the pointer instead of calling progress(), which would create a window just to hide
    // it; the hidden object stays for the next step.
    if (progress_)
        progress_->hide();
}

void DialogRenewalUi::showMessage(const std::string& text, const std::string& caption, bool warning,
                                  const std::string& details)
{
    endProgress();
    platform::messageBox(text, caption, platform::MB_OK | (warning ? platform::MB_ICONWARNING : platform::MB_ICONINFORMATION),
                         &dialog_, details);
}

bool DialogRenewalUi::ask(const std::string& question, const std::string& caption)
{
    endProgress();
    return platform::messageBox(question, caption, platform::MB_OKCANCEL | platform::MB_ICONQUESTION, &dialog_)
        == platform::IDOK;
}

void DialogRenewalUi::showServerError(const std::string& detail)
{
    endProgress();
    // No parent: the framework makes the main dialog its owner.
    CServerErrorDlg dialog(nullptr);
    dialog.m_detail = detail;
    dialog.DoModal();
}

void DialogRenewalUi::showNewCertificate(const platform::CertContextPtr& certificate)
{
    dialog_.showNewCertificate(certificate);
}

void DialogRenewalUi::showRenewalEnd()
{
    endProgress();
    CRenewalEndDlg end(nullptr);
    end.DoModal();
}
