#pragma once

#include "config/configuration.h"
#include "platform/dialogs/dialog.h"

class ConnectionTest;
struct ConnectionTestResult;

// "Postavke" (template 145): the HTTP proxy on or off, its host, port, user name and
// password, bound to the dialog's own CConfiguration and saved, all five, by OK only. "Provjeri
// vezu" tries the connection a renewal would make with the values as they stand, unsaved.
class CConfigurationDlg : public platform::Dialog {
    Q_OBJECT
public:
    enum { IDD = 145 };
    // Controls of the template.
    static constexpr int kUseProxy = 1043;
    static constexpr int kProxyName = 1046;
    static constexpr int kProxyPort = 1047;
    static constexpr int kProxyUser = 1051;
    static constexpr int kProxyPassword = 1052;
    static constexpr int kTestConnection = 1060;
    // Labels and edits of the proxy, in the order they are enabled.
    static constexpr int kProxyControls[] = {1049, kProxyName, 1050, kProxyPort, 1053, kProxyUser, 1054, kProxyPassword};

    explicit CConfigurationDlg(QWidget* parent = nullptr);
    ~CConfigurationDlg() override;

    void OnBnClickedUseProxy();
    void OnEnChangeProxyName();
    // Starts the connection test, or cancels the one under way.
    void OnBnClickedTestConnection();

    CConfiguration m_config;

protected:
    void DoDataExchange(platform::DataExchange& dx) override;
    bool OnInitDialog() override;
    void OnOK() override;
    // Cancel, Escape and the close box: nothing is saved. During a connection test the
    // dialog closes once the test has stopped.
    void OnCancel() override;

private:
    // Enables the proxy's labels and edits with the flag, and OK unless the proxy is on
    // without a host (blanks count as a host) or a test is under way.
    void refresh();
    // The saving exchange, then refresh: what a click of the check box or a change of the
    // host runs. False when the port was not a number.
    bool exchangeAndRefresh();
    void setTesting(bool testing);
    void showTestResult(const ConnectionTestResult& result);

    bool loading_ = false;            // the host edit changes while the fields are shown
    ConnectionTest* test_ = nullptr;  // the connection test under way
    bool closeAfterTest_ = false;
};
