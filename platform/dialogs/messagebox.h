#pragma once

#include <string>

class QWidget;

namespace platform {

// Button and icon flags, combined with |, as the calling code asks for them.
enum MessageBoxType : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
};

// Dialog and message box results.
enum DialogResult : int { IDOK = 1, IDCANCEL = 2 };

// A modal message box with the buttons "U redu" (and "Odustani"); returns IDOK or IDCANCEL.
// "\r\n" in the text is one line break. It shows the arrow cursor while a busy one is on.
// `details`, when not empty, is shown on request below the text, for selecting and copying.
// Without a GUI application (e.g. a fatal error before start-up) the text goes to stderr.
int messageBox(const std::string& text, const std::string& caption, unsigned type,
               QWidget* owner = nullptr, const std::string& details = {});

} // namespace platform
