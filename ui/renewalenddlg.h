#pragma once

#include "platform/dialogs/dialog.h"

#include <QFont>

#include <string>

class CRichEditExCtrl;

// "Završena obnova" (template 143): shown once after a successful renewal. Closing it with
// "Zatvori" opens the support page on checking the renewal, unless a link was used.
class CRenewalEndDlg : public platform::Dialog {
    Q_OBJECT
public:
    enum { IDD = 143 };

    explicit CRenewalEndDlg(QWidget* parent = nullptr);
    ~CRenewalEndDlg() override;

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    static void OnRichEditLink(const std::string& link, void* context);
    void makeHeadline();

    CRichEditExCtrl* m_richEdit = nullptr;
    QFont m_headlineFont;
    int m_linkUsed = 0;
};
