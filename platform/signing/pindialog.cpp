#include "platform/signing/pindialog.h"

#include "platform/dialogs/modal.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace platform {

namespace {

QString keyTitle(PinKey key)
{
    return key == PinKey::DigitalSignature ? QStringLiteral("Digitalni potpis") : QStringLiteral("Neporecivost");
}

QString keyPhrase(PinKey key)
{
    return key == PinKey::DigitalSignature ? QStringLiteral("ključ za digitalni potpis")
                                           : QStringLiteral("ključ za neporecivost");
}

// The language declines the phrase: "potpisati" (sign with) takes this form, "PIN za" (PIN for)
// the one from keyPhrase.
QString keyPhraseInstrumental(PinKey key)
{
    return key == PinKey::DigitalSignature ? QStringLiteral("ključem za digitalni potpis")
                                           : QStringLiteral("ključem za neporecivost");
}

// A padlock, drawn so that it stays sharp at any scale.
QPixmap padlock(bool locked, qreal devicePixelRatio)
{
    const int size = 48;
    // The pixmap has size times ratio real pixels, 96 by 96 at a ratio of 2, while the painter
    // keeps working in 48 by 48 logical units.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    const QColor body = locked ? QColor(0xb0, 0x2a, 0x2a) : QColor(0x1f, 0x4e, 0x8c);
    QPen shackle(locked ? QColor(0x7a, 0x7a, 0x7a) : QColor(0x8a, 0x94, 0xa3), 5, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(shackle);
    QPainterPath arc;
    arc.moveTo(15, 24);
    arc.lineTo(15, 15);
    // Starts at the left end of the ellipse, (15, 14), and sweeps clockwise over the top to (33,
    // 14); negative angles run clockwise in Qt.
    arc.arcTo(QRectF(15, 4, 18, 20), 180, -180);
    arc.lineTo(33, 24);
    painter.drawPath(arc);

    painter.setPen(Qt::NoPen);
    QLinearGradient gradient(0, 22, 0, 46);
    gradient.setColorAt(0, body.lighter(125));
    gradient.setColorAt(1, body);
    painter.setBrush(gradient);
    // Drawn after the shackle, whose legs reach down to y = 24, so that the body, starting at y =
    // 22, covers their ends.
    painter.drawRoundedRect(QRectF(8, 22, 32, 24), 4, 4);

    painter.setBrush(QColor(255, 255, 255, 230));
    painter.drawEllipse(QPointF(24, 31), 3.5, 3.5);
    painter.drawRect(QRectF(22.5, 32, 3, 8));
    return pixmap;
}

QLabel* wrappedLabel(const QString& text, const QString& name, QWidget* parent)
{
    auto label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    // Shows the text literally; Qt would otherwise guess whether it is rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

class DialogPinPrompt final : public PinPrompt {
public:
    bool askPin(const PinRequest& request, SecretBuffer& pin) override
    {
        // Widgets need a QApplication. With no application object, or only a QCoreApplication, the
        // cast gives null and the caller gets the same false as for a cancelled dialog.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            return false; // nobody to ask
        PinDialog dialog(request, PinDialog::Mode::Enter, owner());
        if (execModal(dialog) != QDialog::Accepted)
            return false;
        // Must come before the dialog goes out of scope. For a keypad reader it leaves `pin`
        // empty, and askPin still returns true.
        dialog.takePin(pin);
        return true;
    }

    void showLocked(const PinRequest& request) override
    {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            return;
        PinDialog dialog(request, PinDialog::Mode::Locked, owner());
        execModal(dialog);
    }

private:
    static QWidget* owner()
    {
        // A modal window that is already open blocks the others, so it comes first as parent. With
        // no active window either, the result is null and the dialog has no parent.
        if (QWidget* modal = QApplication::activeModalWidget())
            return modal;
        return QApplication::activeWindow();
    }
};

} // namespace

PinDialog::PinDialog(const PinRequest& request, Mode mode, QWidget* parent)
    : QDialog(parent), request_(request), mode_(mode)
{
    const bool locked = mode == Mode::Locked;
    const bool keypad = !locked && request.protectedPath;
    setWindowTitle(QStringLiteral("PIN kartice"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto icon = new QLabel(this);
    icon->setPixmap(padlock(locked, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    icon->setFixedWidth(64);

    auto heading = new QLabel(locked ? QStringLiteral("PIN je zaključan") : QStringLiteral("Unesite PIN kartice"), this);
    heading->setObjectName(QStringLiteral("heading"));
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
    headingFont.setBold(true);
    heading->setFont(headingFont);

    const bool writing = request.purpose == PinPurpose::Writing;
    QString detail;
    if (locked)
        detail = (writing ? QStringLiteral("PIN za %1 zaključan je nakon previše pogrešnih pokušaja, pa se nova "
                                           "digitalna potvrda ne može upisati na karticu. Obratite se izdavaocu "
                                           "kartice radi otključavanja PIN-a.")
                          : QStringLiteral("PIN za %1 zaključan je nakon previše pogrešnih pokušaja, pa se ključ ne "
                                           "može koristiti za potpisivanje. Obratite se izdavaocu kartice radi "
                                           "otključavanja PIN-a."))
                     .arg(keyPhrase(request.key));
    else if (writing)
        detail = QStringLiteral("Nova digitalna potvrda upisuje se na karticu, uz %1. Za upis je potreban PIN tog "
                                "ključa.")
                     .arg(keyPhrase(request.key));
    else
        detail = QStringLiteral("Kartica će zahtjev potpisati %1. Za to je potreban PIN tog ključa.")
                     .arg(keyPhraseInstrumental(request.key));
    if (!locked && request.everySignature)
        detail += QStringLiteral(" Ovaj ključ traži PIN za svaki potpis.");
    if (keypad)
        detail += QStringLiteral(" Čitač ima vlastitu tastaturu: pritisnite „Nastavi“, a zatim unesite PIN na "
                                 "tastaturi čitača.");

    auto form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    form->setHorizontalSpacing(12);
    auto keyValue = new QLabel(keyTitle(request.key), this);
    keyValue->setObjectName(QStringLiteral("key"));
    form->addRow(QStringLiteral("Ključ:"), keyValue);
    if (!request.tokenLabel.empty()) {
        auto token = new QLabel(QString::fromStdString(request.tokenLabel), this);
        token->setTextFormat(Qt::PlainText);
        token->setObjectName(QStringLiteral("token"));
        form->addRow(QStringLiteral("Kartica:"), token);
    }
    if (!locked && !keypad) {
        pin_ = new QLineEdit(this);
        pin_->setObjectName(QStringLiteral("pin"));
        pin_->setEchoMode(QLineEdit::Password);
        pin_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
        pin_->setContextMenuPolicy(Qt::NoContextMenu);
        pin_->setMinimumWidth(200);
        if (request.maxLength > 0 && request.maxLength < 32767)
            pin_->setMaxLength(static_cast<int>(request.maxLength));
        form->addRow(QStringLiteral("&PIN:"), pin_);
        connect(pin_, &QLineEdit::textChanged, this, &PinDialog::updateOkButton);
    }

    QStringList notes;
    bool alarming = false;
    if (!locked) {
        if (request.retry)
            notes << QStringLiteral("Uneseni PIN nije ispravan. Pokušajte ponovo.");
        if (request.tries == PinTries::FinalTry) {
            notes << QStringLiteral("Ovo je posljednji pokušaj. Ako PIN ne bude ispravan, bit će zaključan.");
            alarming = true;
        } else if (request.tries == PinTries::CountLow) {
            notes << QStringLiteral("Preostalo je još samo nekoliko pokušaja prije nego što PIN bude zaključan.");
        }
        alarming = alarming || request.retry;
    }
    auto status = wrappedLabel(notes.join(QLatin1Char('\n')), QStringLiteral("status"), this);
    status->setStyleSheet(alarming ? QStringLiteral("color: #b02a2a;") : QStringLiteral("color: #9a5b00;"));
    status->setVisible(!notes.isEmpty());

    auto text = new QVBoxLayout;
    text->setSpacing(10);
    text->addWidget(heading);
    text->addWidget(wrappedLabel(detail, QStringLiteral("detail"), this));
    text->addLayout(form);
    text->addWidget(status);

    auto top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(icon);
    top->addLayout(text, 1);

    auto line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto buttons = new QDialogButtonBox(this);
    if (locked) {
        auto close = buttons->addButton(QStringLiteral("&Zatvori"), QDialogButtonBox::AcceptRole);
        close->setObjectName(QStringLiteral("close"));
        close->setDefault(true);
    } else {
        ok_ = buttons->addButton(keypad ? QStringLiteral("&Nastavi") : QStringLiteral("U &redu"),
                                 QDialogButtonBox::AcceptRole);
        ok_->setObjectName(QStringLiteral("ok"));
        ok_->setDefault(true);
        auto cancel = buttons->addButton(QStringLiteral("&Odustani"), QDialogButtonBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancel"));
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 12);
    layout->setSpacing(12);
    layout->addLayout(top);
    layout->addWidget(line);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(460);
    for (QLabel* label : findChildren<QLabel*>())
        if (label->wordWrap())
            label->setMinimumWidth(340);

    updateOkButton();
    if (pin_)
        pin_->setFocus();
}

PinDialog::~PinDialog()
{
    // Covers a dialog destroyed without accept or reject. The field still exists here, because
    // child widgets are deleted later, in QWidget's destructor.
    clearInput();
}

QString PinDialog::finalTryQuestion()
{
    return QStringLiteral("Ovo je posljednji preostali pokušaj unosa PIN-a. Ako PIN nije ispravan, bit će "
                          "zaključan i ključ se više neće moći koristiti.\n\nŽelite li nastaviti?");
}

void PinDialog::takePin(SecretBuffer& pin)
{
    pin.assign(reinterpret_cast<const char*>(taken_.data()), taken_.size());
    // A second call would therefore hand out an empty PIN.
    taken_.clear();
}

void PinDialog::updateOkButton()
{
    if (!ok_ || !pin_)
        return;
    const auto length = static_cast<std::size_t>(pin_->text().size());
    // With a minLength of 4, "123" keeps the button disabled and "1234" enables it; with 0, one
    // character is still needed.
    ok_->setEnabled(length > 0 && length >= request_.minLength);
}

void PinDialog::accept()
{
    // Applies to the keypad form as well, since a PIN entered on the reader uses up the last try
    // just the same.
    if (mode_ == Mode::Enter && request_.tries == PinTries::FinalTry) {
        QMessageBox question(QMessageBox::Warning, QStringLiteral("Posljednji pokušaj"), finalTryQuestion(),
                             QMessageBox::NoButton, this);
        question.setObjectName(QStringLiteral("finalTry"));
        QPushButton* yes = question.addButton(QStringLiteral("&Da"), QMessageBox::AcceptRole);
        QPushButton* no = question.addButton(QStringLiteral("&Ne"), QMessageBox::RejectRole);
        // Enter and Escape both mean no; going on takes a deliberate choice of the other button.
        question.setDefaultButton(no);
        question.setEscapeButton(no);
        execModal(question);
        if (question.clickedButton() != yes) {
            if (pin_)
                pin_->setFocus();
            // Returning without QDialog::accept keeps the dialog open with the typed PIN still in
            // the field.
            return;
        }
    }
    if (pin_) {
        QByteArray utf8 = pin_->text().toUtf8();
        taken_.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        // Overwrites the UTF-8 copy before its memory is freed.
        utf8.fill('\0');
    }
    // Must follow the copy into taken_, because it empties the field.
    clearInput();
    QDialog::accept();
}

void PinDialog::reject()
{
    // Closing the window also ends up here, as QDialog's close handling calls reject().
    clearInput();
    QDialog::reject();
}

void PinDialog::clearInput()
{
    // setText, unlike clear(), also forgets the undo history, which holds every character typed.
    if (pin_)
        pin_->setText(QString());
}

PinPrompt& dialogPinPrompt()
{
    // Created on the first call and kept until the program ends; it has no state, so callers can
    // share it.
    static DialogPinPrompt prompt;
    return prompt;
}

} // namespace platform
