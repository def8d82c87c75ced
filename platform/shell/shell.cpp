#include "platform/shell/shell.h"

#include "platform/process/process.h"

#include <QStandardPaths>

namespace platform {

bool openWithDesktop(const std::string& target)
{
    if (target.empty() || target.front() == '-')
        return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return false;
    // Detached, so that nobody waits for it, and with none of our descriptors.
    return startDetached(opener.toStdString(), {target}, {}, StandardStreams::Inherited) != 0;
}

} // namespace platform
