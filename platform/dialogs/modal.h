#pragma once

class QDialog;
class QWidget;

namespace platform {

// Shows the arrow cursor for the lifetime of the object while a busy cursor is on, so that a
// dialog waiting for the user does not look busy; the busy cursor comes back after it.
// Without a busy cursor it does nothing.
class ArrowCursor {
public:
    ArrowCursor();
    ~ArrowCursor();
    ArrowCursor(const ArrowCursor&) = delete;
    ArrowCursor& operator=(const ArrowCursor&) = delete;

private:
    bool active_;
};

// Gives the standard buttons of Qt's own dialogs (message boxes, button boxes, the file
// dialog) their Bosnian texts: "U redu", "Odustani", "Sačuvaj", "Otvori"; the rest of
// their texts come from Qt's own catalogue, Bosnian where the system has one, else
// Croatian. Installed once on the application; later calls do nothing.
void installStandardButtonTexts();

// Runs `dialog` modally the way every dialog of the program runs: the standard button texts
// installed, the arrow cursor over it (ArrowCursor), and the keys handed back (handBackKeys)
// to the window that was active under it. Returns what QDialog::exec returns.
int execModal(QDialog& dialog);

// Makes `under` the active window again once `leaving` has gone; when `under` is gone or
// hidden, the nearest shown window `leaving` was shown over, else the application's first
// shown top-level window. Without a window manager nothing else gives the keys back.
void handBackKeys(QWidget* under, const QWidget& leaving);

} // namespace platform
