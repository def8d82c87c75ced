/*
 * Edits the proxy settings held in m_config and tries the service connection with them before they
 * are saved. DoDataExchange() moves values between the controls and m_config; handlers read them
 * in and call refresh() to enable what fits. Settings are stored only when OnOK() accepts them.
 * While a test runs, test_ points to it: the test button then cancels it, OK does nothing, and
 * closing waits until the test has returned.
 */
#include "ui/configurationdlg.h"

#include "diag/trace.h"
#include "platform/dialogs/background.h"
#include "platform/dialogs/messagebox.h"
#include "platform/dialogs/modal.h"
#include "res/strings.h"
#include "service/connectiontest.h"
#include "ui/connectiontexts.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTranslator>

#include <cstring>

namespace {

const char* const kTestConnectionText = "Provjeri &vezu";
const char* const kCancelTestText = "Prekini";
const char* const kTestCaption = "Provjera veze";

// The message box's button that shows and hides the details, in Bosnian, while it is open.
class DetailsButtonTexts final : public QTranslator {
public:
    using QTranslator::QTranslator;

    // Answers only for the two texts of QMessageBox. For anything else the null string makes Qt go
    // on to the other installed translators.
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        if (!context || !sourceText || std::strcmp(context, "QMessageBox") != 0)
            return {};
        if (std::strcmp(sourceText, "Show Details...") == 0)
            return QStringLiteral("Prikaži detalje...");
        if (std::strcmp(sourceText, "Hide Details...") == 0)
            return QStringLiteral("Sakrij detalje...");
        return {};
    }

    // A QTranslator with no file loaded calls itself empty, and installTranslator() returns false
    // for such a one without announcing a language change.
    bool isEmpty() const override { return false; }
};

} // namespace

CConfigurationDlg::CConfigurationDlg(QWidget* parent) : platform::Dialog(IDD, parent), m_config(kSettingsKeyPath)
{
    onCommand(kUseProxy, [this] { OnBnClickedUseProxy(); });
    onCommand(kProxyName, [this] { OnEnChangeProxyName(); });
    onCommand(kTestConnection, [this] { OnBnClickedTestConnection(); });
}

CConfigurationDlg::~CConfigurationDlg() = default;

// Works in both directions: saving() means from the controls into m_config. When the port fails,
// the check box and the proxy name have already been taken, while user name and password keep
// their earlier values.
void CConfigurationDlg::DoDataExchange(platform::DataExchange& dx)
{
    // A two-state check box cannot show a stored flag above 2: it shows clear, and the flag
    // becomes 0.
    if (!dx.saving() && m_config.enableProxy > 2)
        m_config.enableProxy = 0;
    int flag = static_cast<int>(m_config.enableProxy);
    dx.check(kUseProxy, flag);
    if (dx.saving())
        m_config.enableProxy = static_cast<uint32_t>(flag);
    dx.text(kProxyName, m_config.proxyName);
    dx.number(kProxyPort, m_config.proxyPort);
    // The exchange stops at a port that is not a number.
    if (dx.failed())
        return;
    dx.text(kProxyUser, m_config.proxyUsername);
    dx.text(kProxyPassword, m_config.proxyPassword);
}

bool CConfigurationDlg::OnInitDialog()
{
    // Filling the controls can set off the name edit's change handler, which would read
    // half-filled controls back into m_config. The flag holds it off until the dialog is filled.
    loading_ = true;
    platform::Dialog::OnInitDialog();
    loading_ = false;
    refresh();
    return true;
}

void CConfigurationDlg::refresh()
{
    const bool proxy = m_config.enableProxy != 0;
    for (int id : kProxyControls)
        enableItem(id, proxy);
    // OK needs no running test and, with the proxy on, a proxy name. With the proxy off an empty
    // name does not matter.
    enableItem(platform::IDOK, !test_ && !(proxy && m_config.proxyName.empty()));
}

// Refreshes even when the exchange failed, since the check box and name may have changed before
// the port stopped it. Returns whether all the values were taken.
bool CConfigurationDlg::exchangeAndRefresh()
{
    const bool taken = UpdateData(true);
    refresh();
    // The number prompt put the focus into the port edit, which the refresh may only now enable.
    if (!taken && item(kProxyPort)->isEnabled())
        item(kProxyPort)->setFocus();
    return taken;
}

void CConfigurationDlg::OnBnClickedUseProxy()
{
    exchangeAndRefresh();
}

void CConfigurationDlg::OnEnChangeProxyName()
{
    if (!loading_)
        exchangeAndRefresh();
}

void CConfigurationDlg::OnOK()
{
    if (test_ || !UpdateData(true))
        return;
    // Checks the values just read by the same rule as refresh(). If the name is missing, nothing
    // is saved and the dialog stays open after the message.
    if (m_config.enableProxy == 0 || !m_config.proxyName.empty()) {
        m_config.Save();
        platform::Dialog::OnOK();
    } else {
        platform::messageBox(loadString(StringId::ProxyDataMissing), loadString(StringId::Error),
                             platform::MB_OK | platform::MB_ICONERROR, this);
    }
}

void CConfigurationDlg::OnCancel()
{
    // During a test OnBnClickedTestConnection() is still waiting inside this dialog, so closing is
    // only noted here and done there once the test has ended.
    if (test_) {
        closeAfterTest_ = true;
        test_->cancel();
        return;
    }
    platform::Dialog::OnCancel();
}

// refresh() looks at test_, not at `testing`, so test_ must be up to date before this is called.
void CConfigurationDlg::setTesting(bool testing)
{
    setItemText(kTestConnection, testing ? kCancelTestText : kTestConnectionText);
    if (testing)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    refresh();
}

void CConfigurationDlg::OnBnClickedTestConnection()
{
    // The same button starts and stops a test. This second click only asks for the stop; the first
    // call, still waiting below, deals with the result.
    if (test_) {
        test_->cancel();
        return;
    }
    if (!exchangeAndRefresh())
        return;

    // The renewal's address, credentials and proxy, the proxy as it stands in the dialog.
    traceLog("Testing the connection to %s", shownAddress(serviceAddress(m_config)).c_str());
    if (m_config.enableProxy != 0)
        traceLog("Testing through proxy server %s:%d", m_config.proxyName.c_str(), m_config.proxyPort);
    // The call returns only when the test is over. Handing over &test_ lets the other handlers
    // reach the test while the event loop runs.
    const ConnectionTestResult result = testServiceConnection(
        m_config,
        [this](const std::function<void()>& test) {
            setTesting(true);
            // The dialog keeps answering, "Prekini" included, while the test runs on its own thread.
            platform::runWithLiveEventLoop(test);
        },
        &test_);
    setTesting(false);
    traceLog("Connection test: %s. %s", connectionStageName(result.stage), result.detail.c_str());

    // A wish to close made during the test wins over any result, so even a successful connection
    // shows no box then.
    if (closeAfterTest_) {
        closeAfterTest_ = false;
        platform::Dialog::OnCancel();
        return;
    }
    if (result.stage != ConnectionStage::Cancelled)
        showTestResult(result);
}

void CConfigurationDlg::showTestResult(const ConnectionTestResult& result)
{
    // Before the box makes its buttons, so that they read in Bosnian.
    platform::installStandardButtonTexts();
    // Declared outside the inner block so that it outlives the box, whose button changes its text
    // each time the details are opened or closed.
    DetailsButtonTexts texts;
    QCoreApplication::installTranslator(&texts);
    {
        const bool connected = result.stage == ConnectionStage::Connected;
        QMessageBox box(connected ? QMessageBox::Information : QMessageBox::Warning, QString::fromUtf8(kTestCaption),
                        QString::fromStdString(connectionResultText(result)), QMessageBox::Ok, this);
        // Keeps characters such as "<" in the result text from being read as markup.
        box.setTextFormat(Qt::PlainText);
        // QMessageBox adds its details button only for a text that is not empty.
        box.setDetailedText(QString::fromStdString(result.detail));
        platform::execModal(box);
    }
    QCoreApplication::removeTranslator(&texts);
}
