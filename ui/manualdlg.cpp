#include "ui/manualdlg.h"

#include "platform/rtf/rtfreader.h"
#include "res/resources.h"

#include <QColor>
#include <QFile>
#include <QKeyEvent>
#include <QPalette>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// Rich edit controls keep a narrow inset around their text; the title band is one line high.
constexpr qreal kInset = 2;

// Replaces the control's content with the document and shows it from its beginning.
// A missing or unreadable document leaves the control empty.
void streamInDocument(QTextEdit* edit, int id)
{
    edit->document()->setDocumentMargin(kInset);
    platform::readRtf(loadDocument(id), *edit->document());
    edit->moveCursor(QTextCursor::Start);
    edit->verticalScrollBar()->setValue(0);
}

} // namespace

std::string loadDocument(int id)
{
    initResources();
    QFile file(QStringLiteral(":/documents/%1.rtf").arg(id));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

CManualDlg::CManualDlg(QWidget* parent) : platform::Dialog(IDD, parent) {}

CManualDlg::~CManualDlg() = default;

bool CManualDlg::OnInitDialog()
{
    platform::Dialog::OnInitDialog();
    m_body = itemAs<QTextEdit>(1017);
    m_title = itemAs<QTextEdit>(1007);

    if (m_title) {
        // A single-line control: the heading never wraps.
        m_title->setLineWrapMode(QTextEdit::NoWrap);
        streamInDocument(m_title, 141);
    }

    if (m_body) {
        QPalette palette = m_body->palette();
        palette.setColor(QPalette::Base, QColor(193, 216, 237));
        m_body->setPalette(palette);
        streamInDocument(m_body, 142);
        // The body takes the keyboard at once: Page Down, the arrows and Ctrl+Home/End scroll
        // it with no Tab first. "&Zatvori", Enter and Escape still close the dialog.
        m_body->installEventFilter(this);
        m_body->setFocus();
        return false;
    }
    return true;
}

bool CManualDlg::eventFilter(QObject* watched, QEvent* event)
{
    // A read-only text control takes Home and End, but not Ctrl+Home and Ctrl+End, for the
    // ends of the document.
    if (watched == m_body && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() == Qt::ControlModifier && (key->key() == Qt::Key_Home || key->key() == Qt::Key_End)) {
            m_body->verticalScrollBar()->triggerAction(key->key() == Qt::Key_Home ? QAbstractSlider::SliderToMinimum
                                                                                  : QAbstractSlider::SliderToMaximum);
            return true;
        }
    }
    return platform::Dialog::eventFilter(watched, event);
}
