#pragma once

#include "platform/dialogs/dialogtemplate.h"
#include "platform/dialogs/messagebox.h"

#include <QDialog>
#include <QIcon>
#include <QPixmap>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

class Dialog;

// Moves field values between a dialog's controls and its members, in one direction.
class DataExchange {
public:
    DataExchange(Dialog& dialog, bool saveAndValidate) : dialog_(dialog), saving_(saveAndValidate) {}
    bool saving() const { return saving_; }
    bool failed() const { return failed_; }

    // Plain text of an edit, label or button.
    void text(int id, std::string& value);
    // Check state of a check box: 0 or 1.
    void check(int id, int& value);
    // Unsigned decimal number of an edit; when saving, a non-number fails the exchange,
    // tells the user and puts the focus into the edit.
    void number(int id, unsigned& value);

private:
    Dialog& dialog_;
    bool saving_;
    bool failed_ = false;
};

// A modal dialog built from a template of the resources. Controls are created from the
// template in tab order and found by id; commands are dispatched to handlers per id.
class Dialog : public QDialog {
    Q_OBJECT
public:
    explicit Dialog(int templateId, QWidget* parent = nullptr);
    ~Dialog() override;

    // Runs OnInitDialog, then the modal loop; returns what EndDialog was given. A dialog
    // without a parent is owned for the run by the application's topmost modal window (the
    // main dialog, or what that opened): modal to it and centred over it.
    int DoModal();
    // Ends the modal run with `result` (also from OnInitDialog, before the dialog shows).
    void EndDialog(int result);
    // Whether EndDialog was called in the current run.
    bool isEnded() const { return ended_; }

    QWidget* item(int id) const;
    template <class T> T* itemAs(int id) const { return qobject_cast<T*>(item(id)); }
    std::string itemText(int id) const;
    void setItemText(int id, const std::string& text);
    void enableItem(int id, bool enable);
    void setReadOnly(int id, bool readOnly);
    // Puts an icon into an icon static, at the size of a message box's icon; `name` is what a
    // screen reader says of it (the kind of message: "Obavještenje", "Upozorenje").
    void setItemIcon(int id, const QIcon& icon, const QString& name);
    // Puts `control` in place of the template's control `id` (rectangle, state, tab position,
    // name, and the settings of a text control of the same kind) and deletes that one; the
    // dialog owns `control`. Lets a dialog use a control class of its own.
    void subclassItem(int id, QWidget* control);

    // Runs DoDataExchange in one direction; false when saving failed validation.
    bool UpdateData(bool saveAndValidate = true);

    const DialogTemplate& dialogTemplate() const { return template_; }
    // Pixel rectangle of a rectangle in dialog units, by the dialog font's base units.
    QRect mapDialogRect(int x, int y, int width, int height) const;

protected:
    // Default: moves the fields into the controls. Returns true to let the framework
    // give the focus to the first control in tab order.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(DataExchange& dx);
    // Default OK: take the controls into the fields and end with IDOK.
    virtual void OnOK();
    // Default Cancel (also Escape and the close box): end with IDCANCEL.
    virtual void OnCancel();

    // Connects a handler to a control's command (button click, check box click, edit change).
    void onCommand(int id, std::function<void()> handler);

    void setIcon(const QIcon& icon);
    const QIcon& icon() const { return icon_; }

    void accept() override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildControls();
    void nameControls(const std::vector<QWidget*>& widgets);
    void dispatch(int id);

    // A picture of the template: decoration, drawn by the dialog itself and so no control a
    // screen reader meets.
    struct Decoration {
        QRect rect;
        QPixmap pixmap;
        bool sunken = false;
    };

    const DialogTemplate& template_;
    std::vector<Decoration> decorations_;
    std::map<int, QWidget*> items_;
    std::map<int, std::function<void()>> handlers_;
    QIcon icon_;
    int baseUnitX_ = 0;
    int baseUnitY_ = 0;
    int result_ = IDCANCEL;
    bool ended_ = false;
    bool inModal_ = false;
};

} // namespace platform
