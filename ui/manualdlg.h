#pragma once

#include "platform/dialogs/dialog.h"

#include <string>

class QTextEdit;

// The user manual (template 140): a title band and the manual's body, both RTF documents of
// the application's resources, shown read-only; only "&Zatvori" does anything.
class CManualDlg : public platform::Dialog {
    Q_OBJECT
public:
    enum { IDD = 140 };

    explicit CManualDlg(QWidget* parent = nullptr);
    ~CManualDlg() override;

protected:
    bool OnInitDialog() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

public:
    QTextEdit* m_body = nullptr;  // 1017
    QTextEdit* m_title = nullptr; // 1007
};

// The bytes of document `id` of the resources (res/documents/<id>.rtf), all of them and
// nothing more; empty when there is no such document.
std::string loadDocument(int id);
