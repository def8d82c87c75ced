/*
 * Keeps one small text file per card while a renewal's answer is outstanding or partly lost, and
 * turns a leftover file into a notice for the holder. Marking writes the start time as the first
 * line, and noting a loss rewrites the file with one more line. Clearing deletes it; taking the
 * notice reads it, deletes it and picks the wording. The file is the only state these calls share,
 * which is how the mark outlives the process. A failed write is traced and not reported to the
 * caller.
 */
#include "app/recovery/interruptedrenewal.h"

#include "app/recovery/recoverytexts.h"
#include "app/recovery/renewallock.h"
#include "diag/trace.h"
#include "platform/files.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

QString markerDirectory()
{
    return QString::fromStdString(platform::dataDirectory("interrupted"));
}

QString markerPath(const platform::CertContextPtr& cardCertificate)
{
    // The name derives from the certificate, so marking, noting and clearing must be given the
    // same card's certificate to meet at one file.
    return markerDirectory() + QLatin1Char('/') + QString::fromStdString(cardKeyName(cardCertificate));
}

std::string startedNow()
{
    // Kept as display text: it goes into the notice as it stands and is not parsed back.
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy. HH:mm")).toStdString();
}

// Writes the marker whole under a new name and renames it into place: a link planted under its
// name is replaced, never followed, and no half-written marker is ever read.
void writeMarker(const platform::CertContextPtr& cardCertificate, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + '\n';
    const std::string path = QFile::encodeName(markerPath(cardCertificate)).toStdString();
    struct stat privateMode {};
    // Only the owner may read or write the marker.
    privateMode.st_mode = 0600;
    std::string error;
    // The directory has to exist before the file can be put in it; if making it fails, the write
    // is skipped and `error` tells of the directory.
    if (!platform::makePrivateDirectory(QFile::encodeName(markerDirectory()).toStdString(), error)
        || !platform::replaceFile(path, text, &privateMode, error))
        traceLog("Interrupted renewal marker not written: %s: %s", path.c_str(), error.c_str());
}

} // namespace

void markRenewalCallStarted(const platform::CertContextPtr& cardCertificate)
{
    // This replaces the whole marker, so losses noted for an earlier call are dropped.
    writeMarker(cardCertificate, {startedNow()});
}

void clearRenewalCallStarted(const platform::CertContextPtr& cardCertificate)
{
    QFile::remove(markerPath(cardCertificate));
}

namespace {

constexpr const char* kUnsavedLine = "answer unsaved";
// The trailing space belongs to the prefix: the path follows it directly, and an empty path still
// leaves a line that matches.
constexpr const char* kUnreadableLine = "answer unreadable ";

// The marker's lines: when the call started, then what became of an answer not all kept.
std::optional<std::vector<std::string>> markerLines(const platform::CertContextPtr& cardCertificate)
{
    QFile marker(markerPath(cardCertificate));
    // A marker that cannot be opened counts as none.
    if (!marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::vector<std::string> lines;
    // At most 64 KiB is read. Empty pieces are skipped because the newline ending the last line
    // yields one.
    for (const QByteArray& line : marker.read(64 * 1024).split('\n'))
        if (!line.isEmpty())
            lines.push_back(line.toStdString());
    // An empty file still marks a renewal, so it gets one blank line as its start time; callers
    // can rely on front().
    if (lines.empty())
        lines.emplace_back();
    return lines;
}

} // namespace

std::optional<std::string> renewalCallStartedAt(const platform::CertContextPtr& cardCertificate)
{
    const std::optional<std::vector<std::string>> lines = markerLines(cardCertificate);
    if (!lines)
        return std::nullopt;
    return lines->front();
}

void noteRenewalAnswerLoss(const platform::CertContextPtr& cardCertificate, AnswerLoss loss,
                           const std::string& keptAt)
{
    // The existing lines are read first because writeMarker replaces the file; with no marker, the
    // present time stands in for the start.
    std::vector<std::string> lines = markerLines(cardCertificate).value_or(std::vector<std::string>{startedNow()});
    // `keptAt` is used only for an unreadable answer.
    lines.push_back(loss == AnswerLoss::Unsaved ? std::string(kUnsavedLine) : kUnreadableLine + keptAt);
    writeMarker(cardCertificate, lines);
}

std::optional<std::string> takeInterruptedRenewalNotice(const platform::CertContextPtr& cardCertificate)
{
    const std::optional<std::vector<std::string>> lines = markerLines(cardCertificate);
    if (!lines)
        return std::nullopt;
    // The lines are already in memory, so the file can go now, and the next start will not repeat
    // the notice.
    clearRenewalCallStarted(cardCertificate);
    const std::string& started = lines->front();
    bool unsaved = false;
    std::vector<std::string> unreadable; // where each such answer is kept; empty: nowhere
    for (std::size_t i = 1; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        // The unsaved line must match whole; the unreadable one is matched by its beginning, and
        // the rest is the path.
        if (line == kUnsavedLine)
            unsaved = true;
        else if (line.rfind(kUnreadableLine, 0) == 0)
            unreadable.push_back(line.substr(std::strlen(kUnreadableLine)));
    }

    // A marker holding only its start time means no loss was noted, so the call itself counts as
    // interrupted.
    if (!unsaved && unreadable.empty()) {
        traceLog("Interrupted renewal found: the call to the service started %s, no answer was taken in",
                 started.c_str());
        return interruptedCallText(started);
    }

    // The answer came, but not all of it could be kept: each thing that befell it.
    if (unsaved)
        traceLog("Renewal answer of %s found not saved: its certificates are in the trace only", started.c_str());
    for (const std::string& keptAt : unreadable)
        traceLog("Renewal answer of %s found with a certificate that could not be read, kept at %s",
                 started.c_str(), keptAt.empty() ? "(nowhere)" : keptAt.c_str());
    // Both kinds of loss can apply to one answer, so the text receives both.
    return lostAnswerText(started, unsaved, unreadable);
}
