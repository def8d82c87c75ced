#pragma once

#include "platform/certificate/certificate.h"

#include <functional>
#include <string>

// The renewal's conversation with the holder, apart from the PIN (the signing provider asks
// for it through its own prompt). The main dialog answers it with its windows; tests answer it
// in-process. Nothing here ends the program: the run says how it ended and its caller acts.
class RenewalUi {
public:
    virtual ~RenewalUi() = default;

    // The notice before a renewal; false when the holder does not go on.
    virtual bool confirmRenewal() = 0;
    // Names the step under way; the first step shows the progress window.
    virtual void showStep(const std::string& step) = 0;
    // Runs `work` off the user-interface thread while the windows keep answering; returns once
    // it has ended. An exception of `work` is thrown here.
    virtual void runInBackground(const std::function<void()>& work) = 0;
    // Hides the progress window before a message or the end.
    virtual void endProgress() = 0;
    // A message with an OK button, a warning or a plain notice; `details`, when not empty, is
    // text offered for selecting and copying below it.
    virtual void showMessage(const std::string& text, const std::string& caption, bool warning,
                             const std::string& details = {}) = 0;
    // A question with OK and Cancel; true for OK.
    virtual bool ask(const std::string& question, const std::string& caption) = 0;
    // The server error dialog with its technical detail (lines end in CR LF).
    virtual void showServerError(const std::string& detail) = 0;
    // The new certificate in the main window, which then stays in the Renewed state.
    virtual void showNewCertificate(const platform::CertContextPtr& certificate) = 0;
    // The renewal-finished dialog.
    virtual void showRenewalEnd() = 0;
};
