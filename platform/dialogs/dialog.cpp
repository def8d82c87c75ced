#include "platform/dialogs/dialog.h"

#include "platform/dialogs/modal.h"
#include "res/resources.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOption>
#include <QTextBrowser>
#include <QToolTip>

namespace platform {

namespace {

using Kind = ControlTemplate::Kind;

// Whether the edit shows its whole text, measured as QLineEdit lays it out: the width its
// style leaves for text, less the margin it keeps on each side and the cursor's pixel.
bool textFits(const QLineEdit* edit)
{
    constexpr int kLineEditMargin = 2;
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    const QRect text = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                           .marginsRemoved(edit->textMargins());
    // Of a 100 pixel wide text area 96 remain between the margins: an advance of 95 fits together
    // with the cursor's pixel, one of 96 does not.
    return edit->fontMetrics().horizontalAdvance(edit->text()) + 1 <= text.width() - 2 * kLineEditMargin;
}

// Windows derives the horizontal base unit from the average width of the Latin letters.
int averageCharWidth(const QFontMetrics& fm)
{
    const int total = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The total covers 52 letters. Dividing by 26 and adding 1 before halving rounds the average
    // to the nearest pixel: a total of 390 gives 15, then 16 / 2 = 8 for an average of 7.5.
    return (total / 26 + 1) / 2;
}

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// A multi-line edit breaks lines only at CR LF, as the calling code writes them; a lone line
// feed or carriage return stays in its line, shown as nothing, and reads back as a line feed.
constexpr QChar kLoneBreak(0x200B); // zero width space

QString editDisplayText(const QString& text)
{
    // Splitting at CR LF first leaves only lone breaks inside the lines: a CR LF b LF c becomes
    // two lines, the second with a zero width space between b and c.
    QStringList lines = text.split(QLatin1String("\r\n"));
    for (QString& line : lines) {
        line.replace(QLatin1Char('\n'), kLoneBreak);
        line.replace(QLatin1Char('\r'), kLoneBreak);
    }
    return lines.join(QLatin1Char('\n'));
}

QString editText(const QString& display)
{
    QString text = display;
    // Line ends go first: if the placeholders were turned back before them, their line feeds would
    // become CR LF too.
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    text.replace(kLoneBreak, QLatin1Char('\n'));
    return text;
}

} // namespace

void DataExchange::text(int id, std::string& value)
{
    if (saving_)
        value = dialog_.itemText(id);
    else
        dialog_.setItemText(id, value);
}

void DataExchange::check(int id, int& value)
{
    auto box = dialog_.itemAs<QCheckBox>(id);
    if (!box)
        return;
    if (saving_)
        value = box->isChecked() ? 1 : 0;
    else
        box->setChecked(value != 0);
}

void DataExchange::number(int id, unsigned& value)
{
    if (!saving_) {
        dialog_.setItemText(id, std::to_string(value));
        return;
    }
    // After one failure the remaining numbers are left alone, so the user gets a single message,
    // for the first bad field.
    if (failed_)
        return;
    bool ok = false;
    const QString text = qs(dialog_.itemText(id)).trimmed();
    const qulonglong parsed = text.toULongLong(&ok);
    // An empty field fails here, as does a number past 32 bits such as 4294967296. The variable
    // then keeps its old value.
    if (!ok || parsed > 0xffffffffull) {
        failed_ = true;
        messageBox("Unesite cijeli broj.", dialog_.windowTitle().toStdString(), MB_OK | MB_ICONWARNING, &dialog_);
        if (QWidget* w = dialog_.item(id))
            w->setFocus();
        return;
    }
    value = static_cast<unsigned>(parsed);
}

Dialog::Dialog(int templateId, QWidget* parent)
    : QDialog(parent), template_(platform::dialogTemplate(templateId))
{
    initResources();
    QFont font = QApplication::font();
    font.setPointSize(template_.fontPoints);
    // Children inherit this font, and the base units below are measured from it, so both have to
    // precede any mapping of template coordinates.
    setFont(font);
    const QFontMetrics fm(font);
    baseUnitX_ = averageCharWidth(fm);
    baseUnitY_ = fm.height();

    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                            | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // Only what the template's style asks for.
    if (template_.appWindow)
        flags = (flags & ~Qt::Dialog) | Qt::Window;
    if (template_.minimizeBox)
        flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    // Set before buildControls, since nameControls falls back on the window title.
    setWindowTitle(qs(template_.caption));
    const QRect size = mapDialogRect(0, 0, template_.width, template_.height);
    setFixedSize(size.size());
    buildControls();
}

Dialog::~Dialog() = default;

QRect Dialog::mapDialogRect(int x, int y, int width, int height) const
{
    auto mx = [this](int v) { return (v * baseUnitX_ + 2) / 4; };
    auto my = [this](int v) { return (v * baseUnitY_ + 4) / 8; };
    // The right and bottom edges are mapped and the size taken as the difference, so controls that
    // touch in the template touch on screen. With baseUnitX_ 6, x 1 and width 1 give edges 2 and 3
    // and so a width of 1, where mapping the width alone would give 2.
    return QRect(mx(x), my(y), mx(x + width) - mx(x), my(y + height) - my(y));
}

void Dialog::buildControls()
{
    QWidget* previousFocus = nullptr;
    // Pictures get a null entry, which keeps the indices equal to those of template_.controls, as
    // nameControls needs.
    std::vector<QWidget*> built; // in template order
    for (const ControlTemplate& c : template_.controls) {
        QWidget* w = nullptr;
        const QString text = qs(c.text);
        QRect geometry = mapDialogRect(c.x, c.y, c.width, c.height);
        switch (c.kind) {
        case Kind::PushButton:
        case Kind::DefPushButton: {
            auto button = new QPushButton(text, this);
            // As in a dialog of the system's: the push button with the focus is the one that
            // Enter presses; elsewhere Enter presses the default button.
            button->setAutoDefault(true);
            button->setDefault(c.kind == Kind::DefPushButton);
            if (c.has(ControlTemplate::Flat)) {
                // A flat button keeps a thin frame so it still reads as a button.
                button->setFlat(true);
                button->setStyleSheet(QStringLiteral(
                    "QPushButton { border: 1px solid palette(dark); border-radius: 2px; background: palette(base); }"
                    "QPushButton:hover { background: palette(alternate-base); }"
                    "QPushButton:pressed { background: palette(midlight); }"
                    "QPushButton:disabled { border-color: palette(midlight); }"));
            }
            connect(button, &QPushButton::clicked, this, [this, id = c.id] { dispatch(id); });
            w = button;
            break;
        }
        case Kind::Label:
        case Kind::RightLabel: {
            auto label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            Qt::Alignment align = Qt::AlignTop;
            align |= c.kind == Kind::RightLabel ? Qt::AlignRight
                     : c.has(ControlTemplate::Centered) ? Qt::AlignHCenter : Qt::AlignLeft;
            label->setAlignment(align);
            w = label;
            break;
        }
        case Kind::Edit:
            if (c.has(ControlTemplate::MultiLine)) {
                auto edit = new QPlainTextEdit(text, this);
                edit->setReadOnly(c.has(ControlTemplate::ReadOnly));
                edit->setVerticalScrollBarPolicy(c.has(ControlTemplate::VScroll) ? Qt::ScrollBarAlwaysOn
                                                                                 : Qt::ScrollBarAlwaysOff);
                edit->setLineWrapMode(c.has(ControlTemplate::AutoScroll) ? QPlainTextEdit::NoWrap
                                                                        : QPlainTextEdit::WidgetWidth);
                // textChanged also fires when the program sets a different text, so handlers run
                // during setItemText and UpdateData(false) too. The initial text was set before
                // the connection and triggers nothing.
                connect(edit, &QPlainTextEdit::textChanged, this, [this, id = c.id] { dispatch(id); });
                w = edit;
            } else {
                auto edit = new QLineEdit(text, this);
                edit->setReadOnly(c.has(ControlTemplate::ReadOnly));
                edit->setFrame(!c.has(ControlTemplate::NoBorder));
                if (c.has(ControlTemplate::Password))
                    edit->setEchoMode(QLineEdit::Password);
                // The pattern also admits an empty field and any number of digits, so
                // DataExchange::number still has to check the value.
                if (c.has(ControlTemplate::Digits))
                    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
                connect(edit, &QLineEdit::textChanged, this, [this, id = c.id] { dispatch(id); });
                // The filter shows clipped text as a tool tip, which would reveal a password in
                // clear.
                if (!c.has(ControlTemplate::Password))
                    edit->installEventFilter(this);
                w = edit;
            }
            break;
        case Kind::GroupBox:
            w = new QGroupBox(text, this);
            break;
        case Kind::CheckBox: {
            auto box = new QCheckBox(text, this);
            // clicked comes from the user's action and not from setChecked, so filling in the box
            // through UpdateData does not dispatch.
            connect(box, &QCheckBox::clicked, this, [this, id = c.id] { dispatch(id); });
            w = box;
            break;
        }
        // A picture is not a widget: paintEvent draws it from decorations_, and item() does not
        // find its id.
        case Kind::Picture: {
            const QPixmap pixmap(QStringLiteral(":/images/%1.png").arg(text));
            Decoration decoration{geometry, pixmap, c.has(ControlTemplate::Sunken)};
            // A sunken picture keeps 2 pixels free on each side for the frame: a 32 by 32 image
            // with ImageSize gets a 36 by 36 rectangle, while without that flag a 40 by 20
            // rectangle gets its image scaled to 36 by 16.
            const int frame = decoration.sunken ? 2 : 0;
            if (c.has(ControlTemplate::ImageSize) && !pixmap.isNull())
                // As a bitmap static does, the picture's rectangle takes the size of its picture.
                decoration.rect.setSize(pixmap.size() + QSize(2 * frame, 2 * frame));
            else if (!pixmap.isNull())
                decoration.pixmap = pixmap.scaled(geometry.size() - QSize(2 * frame, 2 * frame), Qt::IgnoreAspectRatio,
                                                  Qt::SmoothTransformation);
            decorations_.push_back(decoration);
            built.push_back(nullptr);
            continue;
        }
        case Kind::Icon: {
            auto picture = new QLabel(this);
            const QPixmap pixmap(QStringLiteral(":/images/%1.png").arg(text));
            const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
            if (!pixmap.isNull())
                picture->setPixmap(pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = picture;
            break;
        }
        case Kind::RichEdit: {
            auto edit = new QTextBrowser(this);
            edit->setOpenLinks(false);
            edit->setReadOnly(true);
            edit->setLineWrapMode(c.has(ControlTemplate::AutoScroll) ? QTextEdit::NoWrap : QTextEdit::WidgetWidth);
            if (c.has(ControlTemplate::NoBorder))
                edit->setFrameStyle(QFrame::NoFrame);
            if (!c.has(ControlTemplate::VScroll))
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            w = edit;
            break;
        }
        }

        built.push_back(w);
        w->setGeometry(geometry);
        w->setEnabled(!c.has(ControlTemplate::Disabled));
        if (c.id != -1) {
            w->setObjectName(QStringLiteral("id%1").arg(c.id));
            items_[c.id] = w;
        }
        // The tab order follows the template order. NoFocus keeps the other controls out of the
        // tab chain and from taking the focus on a click.
        if (c.takesFocus()) {
            w->setFocusPolicy(Qt::StrongFocus);
            if (previousFocus)
                setTabOrder(previousFocus, w);
            previousFocus = w;
        } else {
            w->setFocusPolicy(Qt::NoFocus);
        }
        // Group boxes frame the controls after them; keep them underneath.
        if (c.kind == Kind::GroupBox)
            w->lower();
    }
    nameControls(built);
}

// What a screen reader says for each control: a button or check box its own text; an edit
// the label before it in the template, which becomes its buddy (a mnemonic in the label
// then moves the focus into the edit); an edit without a label the group box it sits in, or
// else the dialog's caption.
void Dialog::nameControls(const std::vector<QWidget*>& widgets)
{
    const auto& controls = template_.controls;
    for (std::size_t i = 0; i < controls.size() && i < widgets.size(); ++i) {
        const ControlTemplate& c = controls[i];
        if (c.kind != Kind::Edit && c.kind != Kind::RichEdit)
            continue;
        if (i > 0 && (controls[i - 1].kind == Kind::Label || controls[i - 1].kind == Kind::RightLabel)) {
            if (auto label = qobject_cast<QLabel*>(widgets[i - 1])) {
                label->setBuddy(widgets[i]);
                continue;
            }
        }
        QString name = windowTitle();
        const QRect area(c.x, c.y, c.width, c.height);
        // The smallest box around the edit wins, so of nested boxes the inner one gives the name:
        // 90 by 40 is 3600 against 20000 for 200 by 100. The -1 means that none has been found
        // yet.
        long smallest = -1;
        for (const ControlTemplate& box : controls) {
            const QRect frame(box.x, box.y, box.width, box.height);
            const long size = long(box.width) * box.height;
            if (box.kind == Kind::GroupBox && frame.contains(area) && (smallest < 0 || size < smallest)) {
                name = qs(box.text);
                smallest = size;
            }
        }
        widgets[i]->setAccessibleName(name.remove(QLatin1Char('&')));
    }
}

// Gives null for an unknown id. The qobject_cast in the accessors passes null on, so reading then
// gives an empty string and writing does nothing.
QWidget* Dialog::item(int id) const
{
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

std::string Dialog::itemText(int id) const
{
    QWidget* w = item(id);
    if (auto edit = qobject_cast<QLineEdit*>(w))
        return edit->text().toStdString();
    if (auto edit = qobject_cast<QPlainTextEdit*>(w))
        return editText(edit->toPlainText()).toStdString();
    if (auto label = qobject_cast<QLabel*>(w))
        return label->text().toStdString();
    if (auto button = qobject_cast<QAbstractButton*>(w))
        return button->text().toStdString();
    if (auto box = qobject_cast<QGroupBox*>(w))
        return box->title().toStdString();
    if (auto edit = qobject_cast<QTextEdit*>(w))
        return edit->toPlainText().toStdString();
    return {};
}

void Dialog::setItemText(int id, const std::string& text)
{
    QWidget* w = item(id);
    const QString t = qs(text);
    if (auto edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(t);
        // setText leaves the cursor at the end, which would scroll the beginning of a long text
        // out of view.
        edit->setCursorPosition(0);
    } else if (auto edit = qobject_cast<QPlainTextEdit*>(w)) {
        edit->setPlainText(editDisplayText(t));
    } else if (auto label = qobject_cast<QLabel*>(w)) {
        label->setText(t);
    } else if (auto button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(t);
    } else if (auto box = qobject_cast<QGroupBox*>(w)) {
        box->setTitle(t);
    }
}

void Dialog::enableItem(int id, bool enable)
{
    if (QWidget* w = item(id))
        w->setEnabled(enable);
}

void Dialog::setReadOnly(int id, bool readOnly)
{
    QWidget* w = item(id);
    if (auto edit = qobject_cast<QLineEdit*>(w))
        edit->setReadOnly(readOnly);
    else if (auto edit = qobject_cast<QPlainTextEdit*>(w))
        edit->setReadOnly(readOnly);
}

void Dialog::setItemIcon(int id, const QIcon& icon, const QString& name)
{
    if (auto label = itemAs<QLabel>(id)) {
        const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        label->setPixmap(icon.pixmap(QSize(side, side), devicePixelRatio()));
        label->setAccessibleName(name);
    }
}

// Puts `control` in place of an existing one, which is deleted: the dialog becomes the parent of
// the new one, and pointers to the old one are dead afterwards. Position, state, names and focus
// policy are carried over; signal connections and event filters are not.
void Dialog::subclassItem(int id, QWidget* control)
{
    QWidget* old = item(id);
    if (!old || !control || control == old)
        return;
    control->setParent(this);
    control->setGeometry(old->geometry());
    control->setEnabled(old->isEnabled());
    control->setFocusPolicy(old->focusPolicy());
    control->setObjectName(old->objectName());
    control->setAccessibleName(old->accessibleName());
    for (QLabel* label : findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->buddy() == old)
            label->setBuddy(control);
    if (auto from = qobject_cast<QTextEdit*>(old)) {
        if (auto to = qobject_cast<QTextEdit*>(control)) {
            // setReadOnly also resets the interaction flags, so it is called only on a real
            // difference; flags the new control has set for itself otherwise survive.
            if (to->isReadOnly() != from->isReadOnly())
                to->setReadOnly(from->isReadOnly());
            to->setFrameStyle(from->frameStyle());
            to->setLineWrapMode(from->lineWrapMode());
            to->setVerticalScrollBarPolicy(from->verticalScrollBarPolicy());
            to->setHorizontalScrollBarPolicy(from->horizontalScrollBarPolicy());
        }
    }
    // Right behind the old control in the tab chain and the stacking order; deleting that
    // one then leaves the new one in its place.
    if (old->focusPolicy() != Qt::NoFocus)
        setTabOrder(old, control);
    control->stackUnder(old);
    // Changing the parent has hidden the new control. isHidden tells an explicit hide from not
    // being on screen yet; going by isVisible would keep the control hidden when the swap happens
    // before the dialog is shown.
    control->setVisible(!old->isHidden());
    items_[id] = control;
    delete old;
}

// With true the controls are read into the variables, with false they are filled from them. A
// false result undoes nothing: variables exchanged before the bad field have already changed.
bool Dialog::UpdateData(bool saveAndValidate)
{
    DataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    return !dx.failed();
}

int Dialog::DoModal()
{
    if (template_.broken)
        return -1;
    ended_ = false;
    result_ = IDCANCEL;
    const bool setFocus = OnInitDialog();
    if (ended_)
        return result_;
    if (setFocus) {
        for (const ControlTemplate& c : template_.controls) {
            QWidget* w = c.id != -1 ? item(c.id) : nullptr;
            if (w && c.takesFocus() && w->isEnabled()) {
                w->setFocus();
                break;
            }
        }
    }
    // Like a window made without an owner, the dialog takes the topmost modal window as its
    // owner for the run, so that it stays above it and opens centred over it.
    QWidget* borrowedOwner = nullptr;
    if (!parentWidget()) {
        borrowedOwner = QApplication::activeModalWidget();
        if (!borrowedOwner)
            borrowedOwner = QApplication::activeWindow();
        if (borrowedOwner == this)
            borrowedOwner = nullptr;
        if (borrowedOwner)
            setParent(borrowedOwner, windowFlags());
    }
    inModal_ = true;
    execModal(*this);
    inModal_ = false;
    // Given back, so that the owner's end never takes this object with it.
    if (borrowedOwner)
        setParent(nullptr, windowFlags());
    return result_;
}

void Dialog::EndDialog(int result)
{
    result_ = result;
    ended_ = true;
    // Outside the loop, as when called from OnInitDialog, there is nothing to close and the stored
    // result is enough.
    if (inModal_)
        done(result);
}

bool Dialog::OnInitDialog()
{
    UpdateData(false);
    return true;
}

// Derived classes name their controls and variables here; one list serves both directions, since
// DataExchange knows which one is running.
void Dialog::DoDataExchange(DataExchange&) {}

void Dialog::OnOK()
{
    if (UpdateData(true))
        EndDialog(IDOK);
}

void Dialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// There is one handler per id, a later one replacing the earlier. One for IDOK or IDCANCEL takes
// the place of OnOK or OnCancel, so closing the dialog is then up to it.
void Dialog::onCommand(int id, std::function<void()> handler)
{
    handlers_[id] = std::move(handler);
}

void Dialog::dispatch(int id)
{
    if (auto it = handlers_.find(id); it != handlers_.end()) {
        it->second();
        return;
    }
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
}

void Dialog::setIcon(const QIcon& icon)
{
    icon_ = icon;
    setWindowIcon(icon);
}

// Enter on the default button and Escape/close box arrive here; route them like commands.
void Dialog::accept()
{
    // QDialog::accept is not called, since it would close the dialog whatever OnOK decides;
    // closing is left to EndDialog, through done.
    dispatch(IDOK);
}

void Dialog::reject()
{
    dispatch(IDCANCEL);
}

bool Dialog::eventFilter(QObject* watched, QEvent* event)
{
    // A single-line edit too narrow for its text shows all of it as its tool tip, above the
    // tip it has of its own.
    auto edit = qobject_cast<QLineEdit*>(watched);
    if (edit && event->type() == QEvent::ToolTip && !textFits(edit)) {
        const QString own = edit->toolTip();
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                           own.isEmpty() ? edit->text() : edit->text() + QLatin1Char('\n') + own, edit);
        // Returning true keeps Qt from showing the edit's own tip in place of this one.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Dialog::paintEvent(QPaintEvent* event)
{
    if (isMinimized() && !icon_.isNull()) {
        // A minimised window shows its icon centred in the client area.
        QPainter painter(this);
        const int side = style()->pixelMetric(QStyle::PM_LargeIconSize);
        painter.fillRect(rect(), palette().window());
        painter.drawPixmap((width() - side + 1) / 2, (height() - side + 1) / 2, icon_.pixmap(side, side));
        return;
    }
    QDialog::paintEvent(event);
    QPainter painter(this);
    // The pictures are painted on the dialog's own surface, so child widgets lying over them stay
    // on top.
    for (const Decoration& decoration : decorations_) {
        if (decoration.sunken) {
            QStyleOptionFrame frame;
            frame.initFrom(this);
            frame.rect = decoration.rect;
            frame.frameShape = QFrame::Panel;
            frame.lineWidth = 1;
            frame.midLineWidth = 0;
            frame.state |= QStyle::State_Sunken;
            style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);
        }
        // On a scaled screen a pixmap has more pixels than the space it takes: 64 pixels at ratio
        // 2 cover 32 units. The logical size is the one to centre by, so a 32 wide image in a 36
        // wide rectangle starts 2 in.
        const QSize size = decoration.pixmap.deviceIndependentSize().toSize();
        painter.drawPixmap(decoration.rect.x() + (decoration.rect.width() - size.width()) / 2,
                           decoration.rect.y() + (decoration.rect.height() - size.height()) / 2, decoration.pixmap);
    }
}

} // namespace platform
