#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLabel;

// The small modal window that names the renewal's current step. It has no cancel and
// cannot be closed by the user; input to the other windows stays blocked while it shows.
class RenewalProgress : public QDialog {
    Q_OBJECT
public:
    explicit RenewalProgress(QWidget* owner);
    ~RenewalProgress() override;

    // Shows the window with `step` as its text (Bosnian, one line).
    void setStep(const std::string& step);
    std::string step() const;

    // Runs `work` on a thread of its own while this thread keeps answering the desktop;
    // returns when it has ended. An exception of `work` is thrown here.
    void runInBackground(const std::function<void()>& work);

    // Hidden when the run ends: the window it was shown over takes the keys back.
    void setVisible(bool visible) override;

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* step_;
};
