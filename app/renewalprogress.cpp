#include "app/renewalprogress.h"

#include "platform/dialogs/background.h"
#include "platform/dialogs/modal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>


RenewalProgress::RenewalProgress(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), step_(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Obnova digitalne potvrde"));
    setWindowModality(Qt::ApplicationModal);
    // Modal, but never in a modal run of its own: it shows while work goes on.
    setProperty("modalWithoutRun", true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 18);
    layout->setSpacing(10);
    auto* notice = new QLabel(QStringLiteral("Molimo sačekajte. Ne zatvarajte program i ne vadite karticu iz čitača."), this);
    notice->setWordWrap(true);
    step_->setObjectName(QStringLiteral("step"));
    QFont bold = step_->font();
    bold.setBold(true);
    step_->setFont(bold);
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 0); // how long the CA takes is not known
    bar->setTextVisible(false);
    layout->addWidget(step_);
    layout->addWidget(bar);
    layout->addWidget(notice);
    setMinimumWidth(380);
}

RenewalProgress::~RenewalProgress() = default;

void RenewalProgress::setStep(const std::string& step)
{
    step_->setText(QString::fromStdString(step));
    if (!isVisible()) {
        adjustSize();
        show();
    }
    // Painted before the caller goes on with work on this thread.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

std::string RenewalProgress::step() const
{
    return step_->text().toStdString();
}

void RenewalProgress::runInBackground(const std::function<void()>& work)
{
    platform::runWithLiveEventLoop(work);
}

void RenewalProgress::setVisible(bool visible)
{
    // Hidden while it has the keys (a dialog closed over it gave them back): without a
    // window manager nothing passes them on to the window under it.
    const QWidget* active = QApplication::activeWindow();
    const bool hadKeys = isVisible() && (active == this || !active);
    QDialog::setVisible(visible);
    if (!visible && hadKeys)
        platform::handBackKeys(nullptr, *this);
}

void RenewalProgress::reject()
{
    // No cancel while the work goes on; Escape does nothing.
}

void RenewalProgress::closeEvent(QCloseEvent* event)
{
    event->ignore();
}
