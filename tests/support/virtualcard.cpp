#include "support/virtualcard.h"

#include "smartcard/pkcs11loader.h"
#include "smartcard/profilestring.h"

#include <QProcess>

#include <cstdlib>
#include <fstream>

namespace testutil {

std::unique_ptr<VirtualCard> VirtualCard::make(const std::vector<std::string>& options, std::string* error)
{
    std::unique_ptr<VirtualCard> card(new VirtualCard);
    QStringList args;
    for (const auto& option : options)
        args << QString::fromStdString(option);
    args << "--registry-tool" << QStringLiteral(KESTROVA_REGISTRY_TOOL) << "--force"
         << QString::fromStdString(card->dir().string());
    const ProgramRun run = runProgram(QStringLiteral(KESTROVA_SOURCE_DIR "/tools/virtualcard/make-virtual-card"), args);
    if (!run.succeeded() || card->module().empty()) {
        if (error)
            *error = "make-virtual-card failed: " + run.report() + run.out;
        return nullptr;
    }
    return card;
}

const VirtualCard* VirtualCard::shared(std::string* error)
{
    static std::string failure;
    static const std::unique_ptr<VirtualCard> card = [] {
        constexpr const char* inherited = "KESTROVA_TEST_SHARED_CARD";
        if (const char* dir = std::getenv(inherited); dir && std::filesystem::exists(std::filesystem::path(dir) / "libp11.ini")) {
            std::unique_ptr<VirtualCard> borrowed(new VirtualCard);
            borrowed->borrowed_ = dir;
            return borrowed;
        }
        std::unique_ptr<VirtualCard> made = make({}, &failure);
        if (made)
            setenv(inherited, made->dir().c_str(), 1);
        return made;
    }();
    if (error)
        *error = failure;
    return card.get();
}

std::string VirtualCard::module() const
{
    return getPrivateProfileString("SmartCardDynLoad", "Library1", "", libp11Ini(), 260);
}

std::string VirtualCard::copyTokensTo(const std::filesystem::path& target) const
{
    std::filesystem::create_directories(target);
    std::filesystem::copy(dir() / "tokens", target / "tokens", std::filesystem::copy_options::recursive);
    const auto conf = target / "softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << (target / "tokens").string()
                        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    return conf.string();
}

CardRun::CardRun(const VirtualCard& card)
{
    std::filesystem::copy_file(card.libp11Ini(), dir() / "libp11.ini");
    std::filesystem::create_directory(dir() / "log");
    conf_ = std::make_unique<ScopedEnv>("SOFTHSM2_CONF", card.copyTokensTo(dir() / "card"));
    settings_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir() / "config").string());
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
