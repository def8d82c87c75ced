#include "config/secretstore.h"

#include "platform/memory.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <qt6keychain/keychain.h>


namespace {

const QString kService = QStringLiteral("Kestrova");

SecretStatus statusOf(const QKeychain::Job& job)
{
    switch (job.error()) {
    case QKeychain::NoError: return SecretStatus::Ok;
    case QKeychain::EntryNotFound: return SecretStatus::NotFound;
    // Only EntryNotFound says that nothing is stored; a refused or failed request ends up here, so
    // a caller cannot mistake it for a missing secret.
    default: return SecretStatus::Unavailable;
    }
}

// Runs the job to its end in a local event loop; the caller keeps its own ownership.
SecretStatus run(QKeychain::Job& job, const std::string& name)
{
    if (!QCoreApplication::instance())
        return SecretStatus::Unavailable;
    // A job deletes itself after finishing by default, which would be fatal for one that lives on
    // the caller's stack.
    job.setAutoDelete(false);
    // Never fall back to a plain-text file when no store answers.
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(name));
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    job.start();
    // If the job finished inside start(), quit() has already been called and exec() would wait for
    // a second signal that never comes. User input is held back while waiting, so a click cannot
    // re-enter the program in the middle of the call.
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return statusOf(job);
}

} // namespace

// The copies a secret passes through are overwritten before their memory goes back.
using platform::wipe;

SecretStatus readSecret(const std::string& name, std::string& secret)
{
    QKeychain::ReadPasswordJob job(kService);
    const SecretStatus status = run(job, name);
    // Cleared whatever the status, so a failed read never leaves the caller's earlier text in
    // place.
    secret.clear();
    if (status == SecretStatus::Ok) {
        QString text = job.textData();
        QByteArray utf8 = text.toUtf8();
        secret.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        wipe(utf8);
        wipe(text);
    }
    return status;
}

SecretStatus writeSecret(const std::string& name, const std::string& secret)
{
    QKeychain::WritePasswordJob job(kService);
    QString text = QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size()));
    job.setTextData(text);
    wipe(text);
    return run(job, name);
}

SecretStatus deleteSecret(const std::string& name)
{
    QKeychain::DeletePasswordJob job(kService);
    return run(job, name);
}
