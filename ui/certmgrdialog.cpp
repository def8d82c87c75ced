/*
 * Shows the certificates it is given in a list, with the selected one's details below, and lets
 * the user view one or write it to a file. The constructor drops empty entries and fills the rows
 * in the order of certificates_, so a row number is also the index into that vector, and every
 * later step relies on this. A change of row refreshes the details through updateDetails().
 * Viewing goes through showCertificate(), which asks the desktop's viewer first and falls back to
 * CertificateDetailsDialog. Exporting asks for a path, then passes through exportCertificate() to
 * writeCertificateFile().
 */
#include "ui/certmgrdialog.h"

#include "certificates/certificate.h"
#include "certificates/viewer.h"
#include "platform/dialogs/background.h"
#include "platform/dialogs/messagebox.h"
#include "platform/dialogs/modal.h"
#include "platform/dialogs/waitcursor.h"
#include "res/resources.h"
#include "res/strings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFontMetrics>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The order must match the header labels set in the constructor. columnCount stays last because it
// serves as the number of columns in loops and in the list itself.
enum Column { issuedTo, issuedBy, serial, validUntil, keyUsage, note, columnCount };

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The result is in the computer's local time, so the day can differ from the UTC one in the
// certificate: 23:30 UTC on 31 December reads as 00:30 on 1 January at UTC+1.
QString dateText(std::time_t time)
{
    return QDateTime::fromSecsSinceEpoch(qint64(time)).toLocalTime().toString(QStringLiteral("dd.MM.yyyy. HH:mm"));
}

// Tells a missing key usage from one that names no known use: the first gives "Sve namjene", the
// second a dash. With the signature and non-repudiation bits set it gives "Digitalni potpis,
// Neporecivost".
QString keyUsageText(const platform::CertificateContext& certificate)
{
    bool present = false;
    const unsigned char usage = certificate.keyUsageByte(&present);
    // Without the extension X.509 puts no limit on the key, so the byte must not be read as "no
    // use allowed".
    if (!present)
        return QStringLiteral("Sve namjene");
    // The text lists the uses in the order of this table, whatever their bit values.
    static const std::pair<unsigned char, const char*> names[] = {
        {CERT_DIGITAL_SIGNATURE_KEY_USAGE, "Digitalni potpis"},
        {CERT_NON_REPUDIATION_KEY_USAGE, "Neporecivost"},
        {CERT_KEY_ENCIPHERMENT_KEY_USAGE, "Šifriranje ključa"},
        {CERT_DATA_ENCIPHERMENT_KEY_USAGE, "Šifriranje podataka"},
        {CERT_KEY_AGREEMENT_KEY_USAGE, "Usaglašavanje ključa"},
        {CERT_KEY_CERT_SIGN_KEY_USAGE, "Potpisivanje potvrda"},
        {CERT_CRL_SIGN_KEY_USAGE, "Potpisivanje CRL liste"},
        {CERT_ENCIPHER_ONLY_KEY_USAGE, "Samo šifriranje"},
    };
    QStringList parts;
    for (const auto& [bit, name] : names)
        if (usage & bit)
            parts << QString::fromUtf8(name);
    return parts.isEmpty() ? QStringLiteral("—") : parts.join(QStringLiteral(", "));
}

// `flags` picks the side: 0 names the holder, CERT_NAME_ISSUER_FLAG the issuer.
QString displayName(const CCertificate& certificate, unsigned flags)
{
    return fromUtf8(certificate.nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE, flags));
}

// A name as a person reads it: who (the common name, else given name and surname), then the
// organisation, its unit and the place; no attribute keys. The e-mail address has a row of its own.
QString readableName(const platform::CertificateContext& certificate, bool issuer)
{
    const auto attribute = [&](const char* oid) { return fromUtf8(certificate.attributeString(oid, issuer)).trimmed(); };
    QString who = attribute("2.5.4.3");
    // The outer trim removes the joining space when one of the two names is missing, and leaves an
    // empty string when both are, which leads on to the next fallback.
    if (who.isEmpty())
        who = (attribute("2.5.4.42") + QLatin1Char(' ') + attribute("2.5.4.4")).trimmed();
    if (who.isEmpty())
        who = fromUtf8(certificate.simpleDisplayName(issuer));
    QStringList parts{who};
    for (const char* oid : {"2.5.4.10", "2.5.4.11", "2.5.4.7"}) {
        const QString part = attribute(oid);
        // Skips a value already in the text, such as a unit named exactly like its organisation.
        // The comparison is of whole strings and minds upper and lower case.
        if (!part.isEmpty() && !parts.contains(part))
            parts << part;
    }
    // `who` can still be empty after both fallbacks; left in, it would start the text with a stray
    // comma.
    parts.removeAll(QString());
    return parts.join(QStringLiteral(", "));
}

// What the certificate is for, in a file name.
QString kindName(const platform::CertificateContext& certificate)
{
    const unsigned char usage = certificate.keyUsageByte();
    const bool signature = usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    const bool nonRepudiation = usage & CERT_NON_REPUDIATION_KEY_USAGE;
    // Both bits are tested together first, since either single test below would also match and
    // hide the other use.
    if (signature && nonRepudiation)
        return QStringLiteral("digitalni potpis i neporecivost");
    if (signature)
        return QStringLiteral("digitalni potpis");
    if (nonRepudiation)
        return QStringLiteral("neporecivost");
    return QStringLiteral("potvrda");
}

} // namespace

// Builds the whole content in memory before the file is opened, so a single length comparison
// tells whether everything was written.
bool writeCertificateFile(const platform::CertificateContext& certificate, const QString& path, CertFileFormat format)
{
    const platform::Bytes& der = certificate.encoded();
    QByteArray content(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()));
    if (format == CertFileFormat::pem) {
        const QByteArray base64 = content.toBase64();
        content = "-----BEGIN CERTIFICATE-----\n";
        // PEM lines hold 64 characters and the last one what remains. A certificate of 1000 bytes
        // gives 1336 characters of base64: 20 full lines and one of 56.
        for (qsizetype at = 0; at < base64.size(); at += 64)
            content += base64.mid(at, 64) + '\n';
        content += "-----END CERTIFICATE-----\n";
    }
    // QSaveFile writes to a temporary file and puts it in place of `path` only in commit(), so an
    // earlier file there survives a failure.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    // commit() also reports errors that surface only when the data is flushed or the file renamed,
    // so its result is the final answer.
    return file.commit();
}

// Builds the window from top to bottom, then connects the signals, and only then selects a row,
// because updateDetails() needs the labels and both buttons to exist.
CertMgrDialog::CertMgrDialog(std::vector<ListedCertificate> certificates, QWidget* parent) : QDialog(parent)
{
    initResources();
    // Entries without a certificate are left out, so later code dereferences the pointers without
    // a test. Indexes count the kept entries: from A, null, B the second row is B, with index 1.
    for (auto& listed : certificates)
        if (listed.certificate)
            certificates_.push_back(std::move(listed));

    setWindowTitle(QStringLiteral("Digitalne potvrde"));
    setWindowIcon(QIcon(QStringLiteral(":/images/128.png")));
    setModal(true);

    auto heading = new QLabel(QStringLiteral("Digitalne potvrde na pametnoj kartici"), this);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
    heading->setFont(headingFont);
    auto hint = new QLabel(QStringLiteral("Odaberite potvrdu da biste je pregledali ili izvezli u datoteku."), this);
    auto picture = new QLabel(this);
    picture->setPixmap(QIcon(QStringLiteral(":/images/128.png")).pixmap(48, 48));
    auto headingText = new QVBoxLayout;
    headingText->addWidget(heading);
    headingText->addWidget(hint);
    auto top = new QHBoxLayout;
    top->addWidget(picture, 0, Qt::AlignTop);
    top->addSpacing(8);
    top->addLayout(headingText, 1);

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("certificateList"));
    list_->setColumnCount(columnCount);
    list_->setHeaderLabels({QStringLiteral("Imaoc"), QStringLiteral("Izdavatelj"), QStringLiteral("Serijski broj"),
                            QStringLiteral("Validnost do"), QStringLiteral("Namjena ključa"), QStringLiteral("Napomena")});
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAllColumnsShowFocus(true);

    // Rows are added in vector order and sorting stays off. Turning on sorting in the list would
    // break the match between row and index that currentIndex() and its callers depend on.
    for (std::size_t i = 0; i < certificates_.size(); ++i) {
        const ListedCertificate& listed = certificates_[i];
        const CCertificate certificate(listed.certificate);
        auto item = new QTreeWidgetItem(list_);
        item->setText(issuedTo, displayName(certificate, 0));
        item->setText(issuedBy, displayName(certificate, CERT_NAME_ISSUER_FLAG));
        item->setText(serial, QString::fromStdString(certificate.serialNumberHex()));
        item->setText(validUntil, dateText(certificate.notAfter()));
        item->setText(keyUsage, keyUsageText(*listed.certificate));
        // There is no default case, so a state added to the enum without a text here leaves the
        // note cell empty.
        switch (listed.state) {
        case ListedCertificate::Current:
            item->setText(note, QStringLiteral("Trenutna, na kartici"));
            break;
        case ListedCertificate::Older:
            item->setText(note, QStringLiteral("Starija, na kartici"));
            break;
        case ListedCertificate::SavedNotOnCard:
            item->setText(note, QStringLiteral("Sačuvana, nije na kartici"));
            break;
        case ListedCertificate::OlderOffCard:
            item->setText(note, QStringLiteral("Starija, sačuvana na računaru"));
            break;
        }
        if (listed.state == ListedCertificate::Current) {
            // Several rows can be current, one for each key, and the first of them wins.
            if (firstCurrent_ < 0)
                firstCurrent_ = int(i);
            QFont bold = item->font(0);
            bold.setBold(true);
            for (int column = 0; column < columnCount; ++column)
                item->setFont(column, bold);
        }
    }
    // With no current certificate the first row is selected instead. An empty list keeps -1, which
    // setCurrentIndex() takes as no selection.
    if (firstCurrent_ < 0 && !certificates_.empty())
        firstCurrent_ = 0;
    // Measured with the bold font so that the current rows fit too, plus air between columns.
    QFont boldFont = list_->font();
    boldFont.setBold(true);
    const QFontMetrics metrics(boldFont);
    for (int column = 0; column < columnCount; ++column) {
        // Starts from the header so that its label fits even above short cells. A header of 60
        // pixels over a widest cell of 140 gives a column of 156.
        int width = metrics.horizontalAdvance(list_->headerItem()->text(column));
        for (int row = 0; row < list_->topLevelItemCount(); ++row)
            width = std::max(width, metrics.horizontalAdvance(list_->topLevelItem(row)->text(column)));
        list_->setColumnWidth(column, width + 16);
    }
    // The note column takes up whatever width the list has beyond the measured columns.
    list_->header()->setStretchLastSection(true);

    auto details = new QGroupBox(QStringLiteral("Detalji odabrane potvrde"), this);
    auto form = new QFormLayout(details);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    subject_ = new QLabel(details);
    issuer_ = new QLabel(details);
    validity_ = new QLabel(details);
    email_ = new QLabel(details);
    // Names can be long, so the fields wrap, and their text can be selected for copying.
    for (QLabel* field : {subject_, issuer_, validity_, email_}) {
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        field->setWordWrap(true);
    }
    form->addRow(QStringLiteral("Imaoc:"), subject_);
    form->addRow(QStringLiteral("Izdavatelj:"), issuer_);
    form->addRow(QStringLiteral("Validnost:"), validity_);
    form->addRow(QStringLiteral("E-mail:"), email_);

    view_ = new QPushButton(QStringLiteral("&Prikaži potvrdu"), this);
    view_->setObjectName(QStringLiteral("viewButton"));
    export_ = new QPushButton(QStringLiteral("&Izvezi..."), this);
    export_->setObjectName(QStringLiteral("exportButton"));
    auto buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("&Zatvori"));
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("closeButton"));
    auto bottom = new QHBoxLayout;
    bottom->addWidget(view_);
    bottom->addWidget(export_);
    bottom->addStretch(1);
    bottom->addWidget(buttons);

    auto layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(4);
    layout->addWidget(list_, 1);
    layout->addWidget(details);
    layout->addLayout(bottom);

    // Covers selection by mouse, by keyboard and through setCurrentIndex() alike, so no other code
    // has to refresh the details after moving the selection.
    connect(list_, &QTreeWidget::currentItemChanged, this, &CertMgrDialog::updateDetails);
    // Enter on the list would both activate the row and press the default button: the
    // list keeps it and opens the view once.
    list_->installEventFilter(this);
    // This serves activation by mouse, such as a double click; a plain Enter is taken by
    // eventFilter() before the list sees it.
    connect(list_, &QTreeWidget::itemActivated, this, [this] { viewCurrent(); });
    connect(view_, &QPushButton::clicked, this, [this] { viewCurrent(); });
    connect(export_, &QPushButton::clicked, this, &CertMgrDialog::exportCurrent);
    // The Close button has the reject role, so a click on it arrives here as rejected().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Wide enough for every column, with room for the list's frame and for a vertical scroll
    // bar once the rows outgrow it.
    int width = 2 * list_->frameWidth() + list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_);
    for (int column = 0; column < columnCount; ++column)
        width += list_->columnWidth(column);
    const QMargins margins = layout->contentsMargins();
    width += margins.left() + margins.right();
    // The width is kept between 640 and 1100 pixels: a sum of 500 opens at 640, one of 1300 at
    // 1100, where the list scrolls sideways.
    resize(qBound(640, width, 1100), 420);
    setCurrentIndex(firstCurrent_);
    // Selecting nothing in an empty list changes no current item and so sends no signal. This
    // direct call is what disables the two buttons then.
    updateDetails();
}

// Returns the row, which is also the index into certificates_, or -1 when no row is current.
int CertMgrDialog::currentIndex() const
{
    return list_->currentItem() ? list_->indexOfTopLevelItem(list_->currentItem()) : -1;
}

// A negative index clears the current row. So does one past the end, because topLevelItem()
// returns null for it.
void CertMgrDialog::setCurrentIndex(int index)
{
    list_->setCurrentItem(index >= 0 ? list_->topLevelItem(index) : nullptr);
}

// Brings the buttons and the detail fields in line with the current row. With no row there is
// nothing to view or export, so both buttons are disabled and the fields emptied.
void CertMgrDialog::updateDetails()
{
    const int index = currentIndex();
    view_->setEnabled(index >= 0);
    export_->setEnabled(index >= 0);
    if (index < 0) {
        for (QLabel* field : {subject_, issuer_, validity_, email_})
            field->clear();
        return;
    }
    const platform::CertificateContext& certificate = *certificates_[std::size_t(index)].certificate;
    subject_->setText(readableName(certificate, false));
    issuer_->setText(readableName(certificate, true));
    // The whole name, attribute by attribute, for whoever needs it.
    subject_->setToolTip(fromUtf8(certificate.distinguishedName()));
    issuer_->setToolTip(fromUtf8(certificate.distinguishedName(true)));
    validity_->setText(QStringLiteral("od %1 do %2").arg(dateText(certificate.notBefore()), dateText(certificate.notAfter())));
    const QString email = fromUtf8(certificate.emailString());
    email_->setText(email.isEmpty() ? QStringLiteral("—") : email);
}

// Joins the parts with " - ". Holder "A/B", a key for signatures only and the serial text 01AB
// give "A_B - digitalni potpis - 01AB.cer". An index outside the list gives an empty string.
QString CertMgrDialog::exportFileName(int index) const
{
    if (index < 0 || std::size_t(index) >= certificates_.size())
        return {};
    const platform::CertContextPtr& certificate = certificates_[std::size_t(index)].certificate;
    QString holder = fromUtf8(CCertificate(certificate).nameString(CERT_NAME_SIMPLE_DISPLAY_TYPE));
    // A slash in the name would be read as a folder separator once the name is joined to a path.
    holder.replace(QLatin1Char('/'), QLatin1Char('_'));
    QStringList parts;
    // A blank holder is left out whole, so the name then starts with the kind and not with a
    // separator.
    if (!holder.trimmed().isEmpty())
        parts << holder.trimmed();
    parts << kindName(*certificate) << QString::fromStdString(CCertificate(certificate).serialNumberHex());
    return parts.join(QStringLiteral(" - ")) + QStringLiteral(".cer");
}

// Returning true ends the key press here, so it reaches neither the list's own activation nor the
// dialog's default button.
bool CertMgrDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the number pad carries KeypadModifier, which is masked out so that it counts as
        // plain Enter. Enter with Ctrl, Shift or Alt is passed on.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            viewCurrent();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// A result of -1 means that nothing was shown: either no row is current or showCertificate() is
// still busy with an earlier request.
int CertMgrDialog::viewCurrent()
{
    const int index = currentIndex();
    if (index < 0)
        return -1;
    return showCertificate(this, certificates_[std::size_t(index)].certificate);
}

// An index outside the list returns false without a message; the box appears only when writing the
// file failed.
bool CertMgrDialog::exportCertificate(int index, const QString& path, CertFileFormat format)
{
    if (index < 0 || std::size_t(index) >= certificates_.size())
        return false;
    if (writeCertificateFile(*certificates_[std::size_t(index)].certificate, path, format))
        return true;
    const QString text = QStringLiteral("Potvrdu nije moguće sačuvati u datoteku\n%1").arg(QDir::toNativeSeparators(path));
    platform::messageBox(text.toStdString(), loadString(StringId::Error), platform::MB_OK | platform::MB_ICONWARNING,
                         this);
    return false;
}

void CertMgrDialog::exportCurrent()
{
    // The index is read once, before the file dialog opens, so the proposed name and the written
    // file belong to the same certificate.
    const int index = currentIndex();
    if (index < 0)
        return;
    // These texts are both the filters offered and, for PEM, the value compared with the chosen
    // filter below, so the dialog must be given the same strings.
    const QString der = QStringLiteral("Potvrda u DER obliku (*.cer *.der)");
    const QString pem = QStringLiteral("Potvrda u PEM obliku (*.pem *.crt)");
    // Qt's file dialog, run as every dialog of the program runs (its words, the focus back).
    QFileDialog files(this, QStringLiteral("Izvoz digitalne potvrde"), QString(), der + QStringLiteral(";;") + pem);
    files.setAcceptMode(QFileDialog::AcceptSave);
    // Proposes the user's home folder together with the name from exportFileName().
    files.selectFile(QDir::home().filePath(exportFileName(index)));
    files.selectNameFilter(der);
    // The test for an empty selection guards constFirst() below, which needs at least one element.
    if (platform::execModal(files) != QDialog::Accepted || files.selectedFiles().isEmpty())
        return;
    const QString path = files.selectedFiles().constFirst();
    const QString filter = files.selectedNameFilter();
    // Either the filter or the extension is enough for PEM. "a.crt" becomes PEM even under the DER
    // filter, and "a.cer" does under the PEM filter; "a.cer" under the DER filter stays DER.
    const bool asPem = filter == pem || path.endsWith(QStringLiteral(".pem"), Qt::CaseInsensitive)
                       || path.endsWith(QStringLiteral(".crt"), Qt::CaseInsensitive);
    exportCertificate(index, path, asPem ? CertFileFormat::pem : CertFileFormat::der);
}

// The dialog works on its own copy of the list. How it was closed is not passed on, so the result
// is 0 in each case.
int showCertMgrDialog(QWidget* parent, const std::vector<ListedCertificate>& certificates)
{
    CertMgrDialog dialog(certificates, parent);
    platform::execModal(dialog);
    return 0;
}

namespace {

// Hashes the whole encoded certificate, signature included, and writes the bytes as upper-case hex
// pairs parted by colons. SHA-1 gives 20 pairs in 59 characters, SHA-256 32 pairs in 95.
QString fingerprint(const platform::Bytes& der, QCryptographicHash::Algorithm algorithm)
{
    const QByteArray bytes(reinterpret_cast<const char*>(der.data()), qsizetype(der.size()));
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex(':').toUpper());
}

// Makes the same layout as the PEM branch of writeCertificateFile(), with 64 characters to a line.
// A change to one belongs in the other too, or copied and exported text would differ.
QString pemText(const platform::Bytes& der)
{
    const QByteArray base64 =
        QByteArray(reinterpret_cast<const char*>(der.data()), qsizetype(der.size())).toBase64();
    QString pem = QStringLiteral("-----BEGIN CERTIFICATE-----\n");
    for (qsizetype at = 0; at < base64.size(); at += 64)
        pem += QString::fromLatin1(base64.mid(at, 64)) + QLatin1Char('\n');
    return pem + QStringLiteral("-----END CERTIFICATE-----\n");
}

} // namespace

// `certificate` must not be null, since it is dereferenced without a test; showCertificate()
// checks it beforehand. All texts are made here, and the dialog keeps no pointer to the
// certificate as a member.
CertificateDetailsDialog::CertificateDetailsDialog(const platform::CertContextPtr& certificate, QWidget* parent)
    : QDialog(parent)
{
    initResources();
    setWindowTitle(QStringLiteral("Digitalna potvrda"));
    setWindowIcon(QIcon(QStringLiteral(":/images/128.png")));
    setModal(true);

    auto note = new QLabel(QStringLiteral("Program za pregled digitalnih potvrda nije moguće pokrenuti na ovom "
                                          "računaru, pa je potvrda prikazana ovdje."),
                           this);
    note->setWordWrap(true);

    const CCertificate named(certificate);
    const platform::Bytes& der = certificate->encoded();
    const QString email = fromUtf8(certificate->emailString());
    const QString organisation = fromUtf8(certificate->attributeString("2.5.4.10"));
    // The rows appear in the form in this order. Labels are plain UTF-8 literals, turned into
    // QString when the row is added.
    const std::pair<const char*, QString> rows[] = {
        {"Imaoc:", displayName(named, 0)},
        {"Organizacija:", organisation.isEmpty() ? QStringLiteral("—") : organisation},
        {"E-mail:", email.isEmpty() ? QStringLiteral("—") : email},
        {"Izdavatelj:", displayName(named, CERT_NAME_ISSUER_FLAG)},
        {"Serijski broj:", QString::fromStdString(named.serialNumberHex())},
        {"Validnost od:", dateText(certificate->notBefore())},
        {"Validnost do:", dateText(certificate->notAfter())},
        {"Namjena ključa:", keyUsageText(*certificate)},
        {"Otisak SHA-256:", fingerprint(der, QCryptographicHash::Sha256)},
        {"Otisak SHA-1:", fingerprint(der, QCryptographicHash::Sha1)},
    };
    auto form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (const auto& [label, value] : rows) {
        auto field = new QLabel(value, this);
        // The values come from the certificate. Without this a QLabel guesses the format, and a
        // name containing tags could be drawn as markup instead of as written.
        field->setTextFormat(Qt::PlainText);
        field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        field->setWordWrap(true);
        form->addRow(QString::fromUtf8(label), field);
    }

    auto pemLabel = new QLabel(QStringLiteral("Potvrda u PEM obliku, za kopiranje:"), this);
    auto pem = new QPlainTextEdit(pemText(der), this);
    pem->setObjectName(QStringLiteral("pem"));
    pem->setReadOnly(true);
    // Keeps the 64-character lines whole on screen; a narrow window scrolls sideways.
    pem->setLineWrapMode(QPlainTextEdit::NoWrap);
    pem->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    pemLabel->setBuddy(pem);

    auto buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("&Zatvori"));
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("closeButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addSpacing(6);
    layout->addLayout(form);
    layout->addWidget(pemLabel);
    // The PEM box alone has a stretch factor, so it takes the extra height when the window grows.
    layout->addWidget(pem, 1);
    layout->addWidget(buttons);
    resize(620, 520);
}

// Tries the desktop's viewer and, for any result other than 0, opens the program's own dialog. The
// viewer's result is returned even when that dialog did the showing, so a caller can tell the two
// ways apart.
int showCertificate(QWidget* parent, const platform::CertContextPtr& certificate)
{
    // A second click while the desktop is asked does nothing.
    static bool showing = false;
    if (showing || !certificate)
        return -1;
    // Set before the event loop below runs, because clicks handled by that loop can call this
    // function again.
    showing = true;
    const platform::Bytes& der = certificate->encoded();
    // Starts as a failure, so only a 0 from the viewer keeps the fallback dialog away.
    int viewed = 1;
    {
        // The inner block ends the wait cursor before the details dialog opens, where the user
        // needs the normal one.
        const platform::WaitCursor wait;
        // The opener's verdict takes a moment; the windows keep repainting meanwhile.
        platform::runWithLiveEventLoop([&] { viewed = viewCertificate(der.data(), der.size()); });
    }
    if (viewed != 0) {
        CertificateDetailsDialog details(certificate, parent);
        platform::execModal(details);
    }
    // Cleared only after the fallback dialog has closed, so a further request is turned away while
    // that is open too.
    showing = false;
    return viewed;
}
