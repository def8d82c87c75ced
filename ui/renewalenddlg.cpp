#include "ui/renewalenddlg.h"

#include "res/strings.h"
#include "ui/openwithshell.h"
#include "ui/richeditexctrl.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kHeadline = 1055;
constexpr int kIcon = 1042;
constexpr int kText = 1041;

const QColor kHeadlineColour(65, 169, 76);

// The headline's cell height, 20 logical units where the template font's cell is 13 (8-point
// MS Sans Serif at 96 DPI): it scales with the dialog's own font so that it fits its control.
constexpr double kHeadlineCellHeight = 20.0;
constexpr double kTemplateFontCellHeight = 13.0;

} // namespace

CRenewalEndDlg::CRenewalEndDlg(QWidget* parent) : platform::Dialog(IDD, parent)
{
    m_richEdit = new CRichEditExCtrl(this);
    subclassItem(kText, m_richEdit);
}

CRenewalEndDlg::~CRenewalEndDlg() = default;

bool CRenewalEndDlg::OnInitDialog()
{
    platform::Dialog::OnInitDialog();
    makeHeadline();
    setItemIcon(kIcon, style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this),
                QStringLiteral("Obavještenje"));
    m_richEdit->EnableLinkNotify();
    m_richEdit->SetLinkCallback(&CRenewalEndDlg::OnRichEditLink, this);
    m_richEdit->SetMarkupText(loadString(StringId::RenewalEnd));
    return true;
}

void CRenewalEndDlg::makeHeadline()
{
    auto headline = itemAs<QLabel>(kHeadline);
    if (!headline)
        return;

    // Bold, with the cell height in proportion to the dialog font's (whose height is one
    // vertical base unit, 8 dialog units).
    QFont font = headline->font();
    font.setWeight(QFont::Bold);
    const double cellHeight = kHeadlineCellHeight * mapDialogRect(0, 0, 0, 8).height() / kTemplateFontCellHeight;
    QFont probe = font;
    probe.setPixelSize(100);
    const double cellPerPixel = QFontMetricsF(probe).height() / 100.0;
    if (cellPerPixel > 0) {
        font.setPixelSize(std::max(1, int(std::floor(cellHeight / cellPerPixel))));
        m_headlineFont = font;
        headline->setFont(m_headlineFont);
    }

    QPalette palette = headline->palette();
    palette.setColor(QPalette::WindowText, kHeadlineColour);
    headline->setPalette(palette);
}

void CRenewalEndDlg::OnRichEditLink(const std::string& link, void* context)
{
    auto dialog = static_cast<CRenewalEndDlg*>(context);
    dialog->m_linkUsed = 1;
    OpenWithShell(link, dialog);
}

void CRenewalEndDlg::OnOK()
{
    if (m_linkUsed == 0)
        OpenWithShell(loadString(StringId::RenewalCheckPage), this);
    platform::Dialog::OnOK();
}
