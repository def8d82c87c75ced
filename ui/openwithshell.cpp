#include "ui/openwithshell.h"

#include "platform/dialogs/waitcursor.h"
#include "platform/shell/shell.h"

void OpenWithShell(const std::string& address)
{
    platform::WaitCursor wait;
    platform::openWithDesktop(address);
}
