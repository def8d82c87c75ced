#pragma once

#include "platform/signing/pinprompt.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {

// The card provider's own PIN dialog. In Enter mode it asks for the PIN of one key (or,
// for a reader with a keypad, only for the go-ahead); in Locked mode it tells that the PIN
// is locked. Child widgets carry object names for tests: "heading", "detail", "status",
// "pin", "ok", "cancel".
class PinDialog : public QDialog {
    Q_OBJECT
public:
    enum class Mode { Enter, Locked };

    explicit PinDialog(const PinRequest& request, Mode mode = Mode::Enter, QWidget* parent = nullptr);
    ~PinDialog() override;

    // Moves the PIN taken when the user confirmed into `pin`; the dialog keeps no copy.
    void takePin(SecretBuffer& pin);

    // The question asked before a final try; the dialog goes on only after "Da".
    static QString finalTryQuestion();

public slots:
    void accept() override;
    void reject() override;

private:
    void updateOkButton();
    void clearInput();

    PinRequest request_;
    Mode mode_;
    QLineEdit* pin_ = nullptr;
    QPushButton* ok_ = nullptr;
    SecretBuffer taken_;
};

// The PinPrompt that shows PinDialog over the active window.
PinPrompt& dialogPinPrompt();

} // namespace platform
