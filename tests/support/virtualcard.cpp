#include "support/virtualcard.h"

#include "smartcard/pkcs11loader.h"

#include <QProcess>

#include <cstdlib>


namespace testutil {

std::unique_ptr<VirtualCard> VirtualCard::make(const std::vector<std::string>& options, std::string* error)
{
    std::unique_ptr<VirtualCard> card(new VirtualCard);
    QStringList args;
    for (const auto& option : options)
        args << QString::fromStdString(option);
    args << "--force" << QString::fromStdString(card->dir().string());
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/virtualcard/make-virtual-card"), args);
    if (!script.waitForFinished(60000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
        if (error)
            *error = "make-virtual-card failed: " + script.readAll().toStdString();
        return nullptr;
    }
    return card;
}

CardRun::CardRun(const VirtualCard& card)
{
    std::filesystem::copy_file(card.libp11Ini(), dir() / "libp11.ini");
    std::filesystem::create_directory(dir() / "log");
    setenv("SOFTHSM2_CONF", card.softhsmConf().c_str(), 1);
    cwd_ = std::make_unique<ScopedCwd>(dir());
}

CardRun::~CardRun()
{
    if (isPKCS11Initialized())
        C_Finalize(nullptr);
    cwd_.reset();
}

std::string CardRun::trace() const
{
    return readFile(dir() / "log" / "trace.log");
}

} // namespace testutil
