/*
 * Shows a message with OK, or with OK and Cancel, and reports the choice as IDOK or IDCANCEL. The
 * low four bits of `type` choose the buttons and the next four the icon. Without a QApplication
 * the message goes to stderr instead.
 */
#include "platform/dialogs/messagebox.h"

#include "platform/dialogs/modal.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace platform {

int messageBox(const std::string& text, const std::string& caption, unsigned type, QWidget* owner,
               const std::string& details)
{
    const bool okCancel = (type & 0xf) == MB_OKCANCEL;
    // A plain QCoreApplication fails this cast too, as it can't show widgets. Nobody can answer
    // here, so a question counts as cancelled.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        if (!details.empty())
            std::fprintf(stderr, "%s\n", details.c_str());
        return okCancel ? IDCANCEL : IDOK;
    }

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & 0xf0) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    }

    // Before the box makes its buttons, so that they read "U redu" and "Odustani".
    installStandardButtonTexts();
    QString body = QString::fromStdString(text);
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QMessageBox box(icon, QString::fromStdString(caption), body, QMessageBox::NoButton, owner);
    box.setTextFormat(Qt::PlainText);
    if (!details.empty())
        box.setDetailedText(QString::fromStdString(details));
    box.addButton(QMessageBox::Ok);
    if (okCancel)
        box.addButton(QMessageBox::Cancel);
    // The default and escape buttons are looked up among those already added, so this follows
    // addButton.
    box.setDefaultButton(QMessageBox::Ok);
    // With OK alone, Escape counts as OK.
    box.setEscapeButton(okCancel ? QMessageBox::Cancel : QMessageBox::Ok);
    return execModal(box) == QMessageBox::Ok ? IDOK : IDCANCEL;
}

} // namespace platform
