// One whole renewal through the main dialog, timed N times: "&Obnovi" pressed, both requests
// signed on the card (the PIN given by this program instead of typed), the call to the CA
// service over mutual TLS, both certificates saved and written to the card, the card software
// restarted. The confirmation and the closing notice are answered as soon as they show.
// Runs in an environment that scripts/bench-renewal prepares; prints one time in ms per line.
//
//   kestrova_renewal_bench N
#include "app/renewal/carddata.h"
#include "app/kestrovadlg.h"
#include "platform/signing/pinprompt.h"
#include "res/resources.h"
#include "smartcard/pkcs11loader.h"
#include "ui/renewalenddlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

class GivenPin final : public platform::PinPrompt {
public:
    bool askPin(const platform::PinRequest&, platform::SecretBuffer& pin) override
    {
        pin.assign("1234", 4);
        return true;
    }
    void showLocked(const platform::PinRequest&) override { std::exit(2); }
};

// Answers the confirmation with OK and closes the renewal-finished notice with Escape (so
// that no browser opens), as soon as each shows.
class Answerer final : public QObject {
public:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(object)) {
                if (box->windowTitle() != QStringLiteral("Obavijest"))
                    std::exit(3); // anything but the confirmation is a failed run
                QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
            } else if (auto* end = qobject_cast<CRenewalEndDlg*>(object)) {
                QTimer::singleShot(0, end, [end] { end->EndDialog(platform::IDCANCEL); });
            }
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    initResources();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    GivenPin pin;
    platform::setPinPrompt(&pin);
    Answerer answerer;
    app.installEventFilter(&answerer);

    for (int i = 0; i < runs; ++i) {
        CKestrovaDlg dlg;
        QTimer::singleShot(0, &dlg, [&] {
            const auto start = std::chrono::steady_clock::now();
            qobject_cast<QPushButton*>(dlg.item(platform::IDOK))->click();
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            if (dlg.item(platform::IDOK)->isEnabled())
                std::exit(4); // not renewed
            std::printf("%.3f\n", took.count());
            std::fflush(stdout);
            dlg.EndDialog(platform::IDCANCEL);
        });
        dlg.DoModal();
        // The next run starts the program's way: a fresh card reading.
        C_Finalize(nullptr);
    }
    return 0;
}
