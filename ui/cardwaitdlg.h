#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>

// The window that waits for a card put in after start-up: "Umetnite pametnu karticu u čitač…",
// a busy bar and one button, "Odustani". It runs the check it was given again and again and
// closes once that finds the card; "Odustani", Escape and the close box end the wait at once.
class CardWaitDialog : public QDialog {
    Q_OBJECT
public:
    // `cardIn` checks once and tells whether the card is in; `interval` gives the
    // milliseconds until the next check.
    CardWaitDialog(std::function<bool()> cardIn, std::function<int()> interval, QWidget* parent = nullptr);
    ~CardWaitDialog() override;

    // Runs the window modally; true when the card came, false when the holder gave up.
    bool waitForCard();

    // What the window says: no card in the reader, or a card in it that holds no certificate
    // for renewal ("Kartica u čitaču nema digitalnu potvrdu za obnovu.").
    void setCardWithoutCertificates(bool without);

    static QString text(bool cardWithoutCertificates = false);

private:
    void checkNow();
    void showTexts();

    bool withoutCertificates_ = false;
    class QLabel* message_ = nullptr;
    class QLabel* hint_ = nullptr;

    std::function<bool()> cardIn_;
    std::function<int()> interval_;
    QTimer timer_;
};
