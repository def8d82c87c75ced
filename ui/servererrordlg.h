#pragma once

#include "platform/dialogs/dialog.h"

#include <string>

// "Dialog" (template 137): the certificate service failed. A fixed message and the
// technical details in a scrollable read-only box; OK closes it.
class CServerErrorDlg : public platform::Dialog {
    Q_OBJECT
public:
    enum { IDD = 137 };

    explicit CServerErrorDlg(QWidget* parent = nullptr);
    ~CServerErrorDlg() override;

    // Lines end in CR LF: the detail box breaks lines nowhere else.
    std::string m_detail;
    std::string m_message;

protected:
    void DoDataExchange(platform::DataExchange& dx) override;
    bool OnInitDialog() override;
};
