#pragma once

#include <string>

class QWidget;

// Opens a document or URL in the user's desktop (the browser, for a web address) under the
// wait cursor, the windows answering while the desktop's opener gives its verdict. When
// nothing opens it (no browser set up, no desktop session), a message over `owner` (the
// active window when none is given) shows the address, selectable, to copy.
void OpenWithShell(const std::string& address, QWidget* owner = nullptr);
