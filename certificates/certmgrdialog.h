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

// The certificate manager: lists the given certificates (the newest one marked), and after
// them the ones kept on this computer but not on the card (marked as such); shows one in the
// desktop's viewer and exports one to a file the user picks.
class CertMgrDialog : public QDialog {
    Q_OBJECT
public:
    explicit CertMgrDialog(std::vector<platform::CertContextPtr> certificates, QWidget* parent = nullptr,
                           std::vector<platform::CertContextPtr> keptNotOnCard = {});

    // Row of the certificate issued last, -1 for an empty list.
    int newestIndex() const { return newest_; }
    int currentIndex() const;
    void setCurrentIndex(int index);

    // Shows the current certificate in the viewer; returns viewCertificate's result.
    int viewCurrent();
    // Writes certificate `index` to `path`; on failure tells the user and returns false.
    bool exportCertificate(int index, const QString& path, CertFileFormat format);

private:
    void exportCurrent();
    void updateDetails();

    std::vector<platform::CertContextPtr> certificates_;
    std::size_t onCard_ = 0; // the certificates from here on are kept, not on the card
    int newest_ = -1;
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
int showCertMgrDialog(QWidget* parent, const std::vector<platform::CertContextPtr>& certificates,
                      const std::vector<platform::CertContextPtr>& keptNotOnCard = {});
