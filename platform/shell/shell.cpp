#include "platform/shell/shell.h"

#include "platform/process/process.h"

#include <QStandardPaths>

namespace platform {

bool openWithDesktop(const std::string& target, int waitMs)
{
    if (target.empty() || target.front() == '-')
        return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return false;
    // Detached, so that it outlives a wait that ends first, and with none of our descriptors.
    const ProgramEnd end = startDetachedAndWait(opener.toStdString(), {target}, {}, StandardStreams::Inherited, waitMs);
    return end == ProgramEnd::Succeeded || end == ProgramEnd::StillRunning;
}

} // namespace platform
