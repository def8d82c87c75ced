#include "ui/cardwaitdlg.h"

#include "platform/dialogs/modal.h"
#include "res/resources.h"
#include "res/strings.h"

#include <algorithm>

#include <QBasicTimer>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace {

// A busy bar that costs next to nothing while the holder looks for the card, which may be
// minutes: the style's own busy animation repaints at its frame rate (about 3 % of a core
// under Xvfb), this one moves a block of the bar's fill five times a second, only while shown.
class BusyBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

protected:
    void showEvent(QShowEvent* event) override
    {
        QProgressBar::showEvent(event);
        timer_.start(kStepMs, Qt::CoarseTimer, this);
    }
    void hideEvent(QHideEvent* event) override
    {
        timer_.stop();
        QProgressBar::hideEvent(event);
    }
    void timerEvent(QTimerEvent* event) override
    {
        if (event->timerId() != timer_.timerId())
            return QProgressBar::timerEvent(event);
        step_ = (step_ + 1) % (2 * kSteps);
        update();
    }
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionProgressBar option;
        initStyleOption(&option);
        painter.drawControl(QStyle::CE_ProgressBarGroove, option);
        // A full bar as the style draws it, seen through a block that goes to and fro: the
        // style is never shown a busy bar, so it starts no animation of its own.
        option.minimum = 0;
        option.maximum = 1;
        option.progress = 1;
        const QRect inner = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
        const int block = std::max(1, inner.width() / 4);
        const int at = step_ < kSteps ? step_ : 2 * kSteps - 1 - step_;
        const int left = inner.left() + (inner.width() - block) * at / (kSteps - 1);
        painter.setClipRect(QRect(left, inner.top(), block, inner.height()));
        painter.drawControl(QStyle::CE_ProgressBarContents, option);
    }

private:
    static constexpr int kStepMs = 200;
    static constexpr int kSteps = 12;
    QBasicTimer timer_;
    int step_ = 0;
};

} // namespace

CardWaitDialog::CardWaitDialog(std::function<bool()> cardIn, std::function<int()> interval, QWidget* parent)
    : QDialog(parent), cardIn_(std::move(cardIn)), interval_(std::move(interval))
{
    initResources();
    // The title of the message this window stands in for.
    setWindowTitle(QString::fromStdString(loadString(StringId::CardNotInReader)));
    setWindowIcon(QIcon(QStringLiteral(":/images/128.png")));
    setModal(true);

    auto picture = new QLabel(this);
    picture->setPixmap(QIcon(QStringLiteral(":/images/128.png")).pixmap(48, 48));
    auto message = message_ = new QLabel(this);
    message->setObjectName(QStringLiteral("message"));
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto hint = hint_ = new QLabel(this);
    hint->setObjectName(QStringLiteral("hint"));
    hint->setWordWrap(true);
    showTexts();
    auto bar = new BusyBar(this);
    bar->setObjectName(QStringLiteral("busy"));
    bar->setAccessibleName(QStringLiteral("Čekanje na pametnu karticu"));
    bar->setRange(0, 0); // nobody knows when the card comes
    bar->setTextVisible(false);

    // A button of its own: the text of a standard one is set anew when a translator comes.
    auto buttons = new QDialogButtonBox(this);
    QPushButton* cancel = buttons->addButton(QStringLiteral("&Odustani"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto texts = new QVBoxLayout;
    texts->setSpacing(10);
    texts->addWidget(message);
    texts->addWidget(hint);
    texts->addWidget(bar);
    auto top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addSpacing(8);
    top->addLayout(texts, 1);
    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 12);
    layout->addLayout(top);
    layout->addSpacing(6);
    layout->addWidget(buttons);
    setMinimumWidth(460);

    cancel->setFocus();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &CardWaitDialog::checkNow);
}

CardWaitDialog::~CardWaitDialog() = default;

QString CardWaitDialog::text(bool cardWithoutCertificates)
{
    return cardWithoutCertificates ? QStringLiteral("Kartica u čitaču nema digitalnu potvrdu za obnovu.")
                                   : QStringLiteral("Umetnite pametnu karticu u čitač…");
}

void CardWaitDialog::setCardWithoutCertificates(bool without)
{
    if (without == withoutCertificates_)
        return;
    withoutCertificates_ = without;
    showTexts();
}

void CardWaitDialog::showTexts()
{
    message_->setText(text(withoutCertificates_));
    message_->setAccessibleName(message_->text());
    hint_->setText(withoutCertificates_ ? QStringLiteral("Umetnite karticu na kojoj su digitalne potvrde: program "
                                                         "nastavlja čim ih pronađe.")
                                        : QStringLiteral("Program nastavlja čim pronađe digitalnu potvrdu na kartici."));
}

bool CardWaitDialog::waitForCard()
{
    timer_.start(interval_());
    const int result = platform::execModal(*this);
    timer_.stop();
    return result == QDialog::Accepted;
}

void CardWaitDialog::checkNow()
{
    // One check at a time, the next one only after this one: a slow module does not pile them up.
    if (cardIn_())
        accept();
    else if (isVisible())
        timer_.start(interval_());
}
