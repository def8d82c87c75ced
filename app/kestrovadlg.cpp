#include "app/kestrovadlg.h"

#include <QApplication>

CKestrovaDlg::CKestrovaDlg(QWidget* parent)
    : platform::Dialog(IDD, parent), m_hIcon(QStringLiteral(":/images/128.png"))
{
    onCommand(1019, [this] { OnBnClickedViewOld(); });
    onCommand(1020, [this] { OnBnClickedViewNew(); });
    onCommand(1039, [this] { OnBnClickedArchive(); });
    onCommand(1016, [this] { OnBnClickedManual(); });
    onCommand(1006, [this] { OnBnClickedSettings(); });
}

CKestrovaDlg::~CKestrovaDlg() = default;

void CKestrovaDlg::DoDataExchange(platform::DataExchange& dx)
{
    dx.text(1002, m_email);
    dx.text(1000, m_firstName);
    dx.text(1010, m_newIssuer);
    dx.text(1003, m_oldIssuer);
    dx.text(1017, m_lastName);
    dx.text(1011, m_newSerial);
    dx.text(1004, m_oldSerial);
    dx.text(1023, m_newHolder);
    dx.text(1012, m_newValidity);
    dx.text(1005, m_oldValidity);
    dx.text(1001, m_company);
}

bool CKestrovaDlg::OnInitDialog()
{
    platform::Dialog::OnInitDialog();
    // Big and small icon: the window icon carries every size.
    setIcon(m_hIcon);
    QApplication::setWindowIcon(m_hIcon);

    UpdateData(false);
    return true;
}

void CKestrovaDlg::OnOK()
{
}

void CKestrovaDlg::OnBnClickedViewOld()
{
}

void CKestrovaDlg::OnBnClickedViewNew()
{
}

void CKestrovaDlg::OnBnClickedArchive()
{
}

void CKestrovaDlg::OnBnClickedManual()
{
}

void CKestrovaDlg::OnBnClickedSettings()
{
}
