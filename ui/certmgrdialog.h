#pragma once

#include "platform/certificate/certificate.h"

#include <QDialog>
#include <QString>

#include <cstddef>

#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

enum class CertFileFormat { der, pem };

// Writes one certificate to `path` as DER or PEM, replacing the file only when all of it
// was written. Returns false on any failure.
bool writeCertificateFile(const platform::CertificateContext& certificate, const QString& path, CertFileFormat format);

// One row of the certificate manager and what it is to the card.
struct ListedCertificate {
    // OlderOffCard: an older certificate taken off the card for its renewal, kept on this computer.
    enum State { Current, Older, SavedNotOnCard, OlderOffCard };
    platform::CertContextPtr certificate;
    State state = Current;
};

// The certificate manager: lists the given certificates, each marked as the current one of
// its key on the card, an older one on the card, or kept on this computer but not on the card;
// shows one in the desktop's viewer and exports one to a file the user picks.
class CertMgrDialog : public QDialog {
    Q_OBJECT
public:
    explicit CertMgrDialog(std::vector<ListedCertificate> certificates, QWidget* parent = nullptr);

    // Row first selected: the first current certificate, else the first row; -1 for an empty list.
    int firstCurrentIndex() const { return firstCurrent_; }
    int currentIndex() const;
    void setCurrentIndex(int index);

    // Shows the current certificate (showCertificate); returns viewCertificate's result.
    int viewCurrent();
    // The file name "Izvezi..." proposes for certificate `index`: holder, kind and serial
    // number, so that the certificates of one holder never share one.
    QString exportFileName(int index) const;
    // Writes certificate `index` to `path`; on failure tells the user and returns false.
    bool exportCertificate(int index, const QString& path, CertFileFormat format);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void exportCurrent();
    void updateDetails();

    std::vector<ListedCertificate> certificates_;
    int firstCurrent_ = -1;
    QTreeWidget* list_ = nullptr;
    QLabel* subject_ = nullptr;
    QLabel* issuer_ = nullptr;
    QLabel* validity_ = nullptr;
    QLabel* email_ = nullptr;
    QPushButton* view_ = nullptr;
    QPushButton* export_ = nullptr;
};

// Opens the certificate manager modally over `parent` with the given certificates.
// Returns 0 when the user closes it.
int showCertMgrDialog(QWidget* parent, const std::vector<ListedCertificate>& certificates);

// The program's own view of one certificate, for a desktop that cannot show it: who it is
// issued to and by, its serial number, validity, key usage and fingerprints, every value
// selectable, and the whole certificate as PEM text to copy.
class CertificateDetailsDialog : public QDialog {
    Q_OBJECT
public:
    explicit CertificateDetailsDialog(const platform::CertContextPtr& certificate, QWidget* parent = nullptr);
};

// Shows one certificate in the desktop's viewer (viewCertificate, while the windows keep
// answering), or, when the desktop cannot show it, in CertificateDetailsDialog over `parent`.
// Returns viewCertificate's result.
int showCertificate(QWidget* parent, const platform::CertContextPtr& certificate);
