#pragma once

#include <string>

// Opens a document or URL in the user's desktop (the browser, for a web address) under the
// wait cursor. Whether that worked is not reported.
void OpenWithShell(const std::string& address);
