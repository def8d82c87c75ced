#include "platform/dialogs/modal.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include <cstring>

namespace platform {

namespace {

// Qt asks its translators for the texts of its standard buttons; these are the ones the
// program's dialogs show.
class StandardButtonTexts final : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        static const struct {
            const char* context;
            const char* source;
            const char* text;
        } texts[] = {
            {"QPlatformTheme", "OK", "U redu"},
            {"QPlatformTheme", "Cancel", "Odustani"},
            {"QPlatformTheme", "Save", "Sačuvaj"},
            {"QPlatformTheme", "Open", "Otvori"},
            {"QFileDialog", "&Save", "&Sačuvaj"},
            {"QFileDialog", "&Open", "&Otvori"},
            {"QMessageBox", "Show Details...", "Prikaži detalje..."},
            {"QMessageBox", "Hide Details...", "Sakrij detalje..."},
        };
        if (!context || !sourceText)
            return {};
        for (const auto& entry : texts)
            if (std::strcmp(entry.context, context) == 0 && std::strcmp(entry.source, sourceText) == 0)
                return QString::fromUtf8(entry.text);
        return {};
    }

    bool isEmpty() const override { return false; }
};

} // namespace

ArrowCursor::ArrowCursor() : active_(QGuiApplication::overrideCursor() != nullptr)
{
    if (active_)
        QGuiApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
}

ArrowCursor::~ArrowCursor()
{
    if (active_)
        QGuiApplication::restoreOverrideCursor();
}

void installStandardButtonTexts()
{
    // Owned by the application, so a later application gets its own.
    static QPointer<QTranslator> installed;
    if (installed || !QCoreApplication::instance())
        return;
    // Qt's own catalogue for the rest of its dialogs' texts (the file dialog's labels and
    // columns, context menus): Bosnian where Qt ships one, else Croatian, the Latin-script
    // catalogue a Bosnian reader reads as their own. Installed first, so that the program's
    // texts above it win.
    auto catalogue = new QTranslator(QCoreApplication::instance());
    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (catalogue->load(QStringLiteral("qtbase_bs"), directory) || catalogue->load(QStringLiteral("qtbase_hr"), directory))
        QCoreApplication::installTranslator(catalogue);
    else
        delete catalogue;
    installed = new StandardButtonTexts(QCoreApplication::instance());
    QCoreApplication::installTranslator(installed);
}

void handBackKeys(QWidget* under, const QWidget& leaving)
{
    const auto shown = [&](const QWidget* window) { return window && window != &leaving && window->isVisible(); };
    QWidget* to = shown(under) ? under->window() : nullptr;
    for (QWidget* over = leaving.parentWidget(); !to && over; over = over->window()->parentWidget())
        if (shown(over->window()))
            to = over->window();
    if (!to)
        for (QWidget* top : QApplication::topLevelWidgets())
            if (shown(top) && !top->windowFlags().testFlag(Qt::ToolTip) && !top->windowFlags().testFlag(Qt::Popup)) {
                to = top;
                break;
            }
    if (to && QApplication::activeWindow() != to)
        to->activateWindow();
}

int execModal(QDialog& dialog)
{
    installStandardButtonTexts();
    QPointer<QWidget> under = QApplication::activeWindow();
    if (!under && dialog.parentWidget())
        under = dialog.parentWidget()->window();
    const ArrowCursor arrow;
    const int result = dialog.exec();
    handBackKeys(under, dialog);
    return result;
}

} // namespace platform
