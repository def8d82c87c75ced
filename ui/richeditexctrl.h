#pragma once

#include <QTextBrowser>
#include <QTextCharFormat>

#include <string>

// A read-only rich text control that fills itself from text with "${link:...}" and
// "${bold:...}" runs and reports a left-button press on a link run to a callback.
class CRichEditExCtrl : public QTextBrowser {
    Q_OBJECT
public:
    // Receives the text of the pressed link run and the context given with it.
    using LinkCallback = void (*)(const std::string& link, void* context);

    explicit CRichEditExCtrl(QWidget* parent = nullptr);
    ~CRichEditExCtrl() override;

    // Lets presses on link runs through to OnLinkClicked; off until called.
    void EnableLinkNotify();
    // Stores the callback and its context; a later call replaces both.
    void SetLinkCallback(LinkCallback callback, void* context);

    // Appends `text`, turning its markup into link and bold runs; keeps what is there.
    void SetMarkupText(const std::string& text);
    // Appends one run in `format` without moving the user's selection. CR LF ends a paragraph.
    void AppendText(const std::string& text, const QTextCharFormat& format);

    // The control's own character format: its font, no effects.
    QTextCharFormat GetDefaultCharFormat() const;

    // Calls the link callback, when one is set, with the text of the pressed run; returns 0.
    virtual int OnLinkClicked(const std::string& link);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The link run under a viewport point, if any: its first position and its length.
    bool linkRunAt(const QPoint& viewportPos, int& start, int& length) const;

    bool linkNotify_ = false;
    bool linkPressed_ = false; // the current left press went to a link
    LinkCallback linkCallback_ = nullptr;
    void* linkContext_ = nullptr;
};
