#pragma once

#include <memory>
#include <optional>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/views/sites/SitesContext.h"
#include "core/sites/Site.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kiv {

class BusyLine;
class BusySheetLock;
class DetailRow;
struct SiteCertificateInfo;

/// The sheet that shows a site's HTTPS certificate and replaces it: with a new one of the local
/// authority, or with a certificate and key the user chooses. The app model does the work; the
/// sheet only prepares an unlocked private copy of an encrypted key. The passphrase lives only in
/// the masked field and is emptied after every use.
class SiteCertificateSheet final : public QDialog
{
    Q_OBJECT
public:
    /// The sheet works on this copy of the site for its whole life.
    SiteCertificateSheet(const SitesContext &context, Site site, QWidget *parent = nullptr);
    ~SiteCertificateSheet() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeSummary();
    QWidget *makeFileRow(const QString &name, const QString &label, QLabel **chosen, QPushButton **choose);
    void refresh();
    void chooseFile(const QString &title, bool key);
    QCoro::Task<> loadInfo();
    QCoro::Task<> importFiles();
    QCoro::Task<> renew();
    void confirmRenewal();
    void showInFileManager();
    void finish(bool succeeded);

    Ref<OperationRunner> m_runner;
    Ref<SiteManager> m_sites;
    Ref<AppSiteSettings> m_settings;
    Ref<AppViewState> m_state;
    Site m_site;

    // view state
    std::unique_ptr<SiteCertificateInfo> m_info;
    std::optional<QString> m_certificate;
    std::optional<QString> m_privateKey;
    std::optional<QString> m_error;
    /// Held while a certificate is imported or renewed: Escape and the window's close button do
    /// nothing then, as the work runs on and the sheet closes once it ends.
    BusySheetLock *m_lock = nullptr;
    bool m_loaded = false;

    QLabel *m_noCertificate = nullptr;
    QWidget *m_summary = nullptr;
    QLabel *m_subject = nullptr;
    QLabel *m_issuer = nullptr;
    QLabel *m_validUntil = nullptr;
    QLabel *m_hostnames = nullptr;
    QLabel *m_expired = nullptr;
    QPushButton *m_renew = nullptr;
    QLabel *m_certificateName = nullptr;
    QPushButton *m_chooseCertificate = nullptr;
    QLabel *m_keyName = nullptr;
    QPushButton *m_chooseKey = nullptr;
    QLineEdit *m_passphrase = nullptr;
    QLabel *m_errorText = nullptr;
    BusyLine *m_working = nullptr;
    QPushButton *m_show = nullptr;
    QPushButton *m_done = nullptr;
    QPushButton *m_import = nullptr;
};

} // namespace kiv
