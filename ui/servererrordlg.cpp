/*
 * Shows a service failure as a warning with a message and its details, both bound to controls
 * through the data exchange.
 */
#include "ui/servererrordlg.h"

#include "res/strings.h"

#include <QStyle>

namespace {

constexpr int kDetail = 1031;
constexpr int kMessage = 1032;
constexpr int kIcon = 1033;

} // namespace

// The message is loaded at construction, so a caller can still replace it before the dialog is
// shown.
CServerErrorDlg::CServerErrorDlg(QWidget* parent)
    : platform::Dialog(IDD, parent), m_message(loadString(StringId::ServerError))
{
}

CServerErrorDlg::~CServerErrorDlg() = default;

void CServerErrorDlg::DoDataExchange(platform::DataExchange& dx)
{
    dx.text(kDetail, m_detail);
    dx.text(kMessage, m_message);
}

bool CServerErrorDlg::OnInitDialog()
{
    platform::Dialog::OnInitDialog();
    setItemIcon(kIcon, style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this),
                QStringLiteral("Upozorenje"));
    return true;
}
