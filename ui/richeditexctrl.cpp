#include "ui/richeditexctrl.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <string_view>

namespace {

// A link run looks like a link (underlined, in the link colour) and inverts the bold effect
// of the format it is made from. Its reference is its own text, which also gives the
// pointing-hand cursor over it.
QTextCharFormat linkFormat(QTextCharFormat format, const std::string& text, const QColor& linkColour)
{
    format.setAnchor(true);
    format.setAnchorHref(QString::fromStdString(text));
    format.setFontUnderline(true);
    format.setForeground(linkColour);
    format.setFontWeight(format.fontWeight() >= QFont::Bold ? QFont::Normal : QFont::Bold);
    return format;
}

} // namespace

CRichEditExCtrl::CRichEditExCtrl(QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    setOpenLinks(false);
    // Links answer the mouse only; Tab moves on to the dialog's next control.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    // Runs are only ever appended; there is nothing to undo.
    setUndoRedoEnabled(false);
}

CRichEditExCtrl::~CRichEditExCtrl() = default;

void CRichEditExCtrl::EnableLinkNotify()
{
    linkNotify_ = true;
}

void CRichEditExCtrl::SetLinkCallback(LinkCallback callback, void* context)
{
    linkCallback_ = callback;
    linkContext_ = context;
}

QTextCharFormat CRichEditExCtrl::GetDefaultCharFormat() const
{
    QTextCharFormat format;
    format.setFont(font());
    return format;
}

void CRichEditExCtrl::SetMarkupText(const std::string& text)
{
    const QTextCharFormat plain = GetDefaultCharFormat();
    auto appendPlain = [&](std::string_view part) {
        if (!part.empty())
            AppendText(std::string(part), plain);
    };

    std::string_view rest = text;
    for (;;) {
        const auto open = rest.find("${");
        if (open == std::string_view::npos)
            return appendPlain(rest);
        const auto colon = rest.find(':', open);
        const auto close = rest.find('}', open);
        // An unclosed tag is no tag: it shows as written, with all that follows.
        if (colon == std::string_view::npos || close == std::string_view::npos)
            return appendPlain(rest);
        appendPlain(rest.substr(0, open));

        const std::string_view tag = rest.substr(open, colon - open);
        if (tag == "${link" || tag == "${bold") {
            // The tag name has no "}", so the run starts after the colon and ends before the brace.
            const std::string run(rest.substr(colon + 1, close - colon - 1));
            if (tag == "${link") {
                AppendText(run, linkFormat(plain, run, palette().color(QPalette::Link)));
            } else {
                QTextCharFormat bold = plain;
                bold.setFontWeight(QFont::Bold);
                AppendText(run, bold);
            }
        } else {
            // An unknown tag is a slip in the text: show it whole, as written, so that no
            // character of it goes missing.
            appendPlain(rest.substr(open, close + 1 - open));
        }
        rest.remove_prefix(close + 1);
    }
}

void CRichEditExCtrl::AppendText(const std::string& text, const QTextCharFormat& format)
{
    const QTextCursor selection = textCursor();
    const int anchor = selection.anchor();
    const int position = selection.position();

    QTextCursor run(document());
    run.movePosition(QTextCursor::End);
    run.insertText(QString::fromStdString(text), format);

    // A selection that reached the old end would otherwise grow over the new run.
    QTextCursor restored(document());
    restored.setPosition(anchor);
    restored.setPosition(position, QTextCursor::KeepAnchor);
    setTextCursor(restored);
}

int CRichEditExCtrl::OnLinkClicked(const std::string& link)
{
    if (linkCallback_)
        linkCallback_(link, linkContext_);
    return 0;
}

bool CRichEditExCtrl::linkRunAt(const QPoint& viewportPos, int& start, int& length) const
{
    const QPointF documentPos = viewportPos + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int position = document()->documentLayout()->hitTest(documentPos, Qt::ExactHit);
    if (position < 0)
        return false;
    const QTextBlock block = document()->findBlock(position);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.contains(position))
            continue;
        if (!fragment.charFormat().isAnchor())
            return false;
        start = fragment.position();
        length = fragment.length();
        return true;
    }
    return false;
}

void CRichEditExCtrl::mousePressEvent(QMouseEvent* event)
{
    int start = 0;
    int length = 0;
    if (linkNotify_ && event->button() == Qt::LeftButton && linkRunAt(event->position().toPoint(), start, length)) {
        // Handled here: the press neither moves the caret nor starts a selection, and its
        // release must not activate the link a second time.
        linkPressed_ = true;
        event->accept();
        OnLinkClicked(toPlainText().mid(start, length).toStdString());
        return;
    }
    QTextBrowser::mousePressEvent(event);
}

void CRichEditExCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    if (linkPressed_ && event->button() == Qt::LeftButton) {
        linkPressed_ = false;
        event->accept();
        return;
    }
    QTextBrowser::mouseReleaseEvent(event);
}
