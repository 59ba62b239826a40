#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/views/sites/SitesContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/sharing/SiteSharingRun.h"
#include "core/sites/Site.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kiv {

class BusyLine;
class BusySheetLock;
class CopyButton;
class ErrorLine;
class KIVCard;
class PageHeading;
class RunLine;
class StatusBadge;
struct TunnelSession;

/// The sheet that shares one local site publicly: a quick link of the tunnel service or a
/// hostname on the connected account's own domain. It keeps view state only (the choices typed,
/// the running operation); sessions, tunnels and the account belong to the tunnel manager, and
/// the sheet draws again whenever it or the sites change. Closing it cancels a running
/// operation; an active share keeps running.
class SiteSharingView final : public QDialog
{
    Q_OBJECT
public:
    SiteSharingView(SitesContext context, QUuid siteID, QWidget *parent = nullptr);
    ~SiteSharingView() override;

    /// The defaults key of the account domain of the last prepared own-domain share.
    static inline const QString lastDomainKey = QStringLiteral("sharing.lastDomain");

protected:
    void showEvent(QShowEvent *event) override;

private:
    /// A share the user has prepared and is asked to confirm.
    using Request = SiteSharingRun::Request;

    // the frame (SiteSharingView.cpp)
    void build();
    QWidget *makeChoice();
    QWidget *makeFooter();
    void refresh();
    void refreshChoice(const Site &site);
    std::optional<Site> site() const;
    std::vector<TunnelSession> sessions() const;
    std::optional<TunnelSession> active() const;
    bool hasAuthorizedDomain() const;
    QString addressInput() const;
    std::optional<QString> failure() const;
    bool canShare(const Site &site) const;
    void restoreSelection();
    void followAccount();
    QCoro::Task<> loadDomains(CancellationToken cancel);
    void prepareRequest();
    void confirm();

    // own domains, the active link and the operations, the share a run of the core's
    // (SiteSharingViewLink.cpp)
    QWidget *makeDomainOptions();
    KIVCard *makeActiveLink();
    void refreshDomainOptions(const Site &site);
    void refreshActiveLink(const TunnelSession &session);
    void subdomainEdited(const QString &text);
    void selectDomain();
    void begin(const QString &text, RunStep work);
    QCoro::Task<> run(RunStep work, CancellationToken cancel);
    QCoro::Task<> shareWork(Request request, CancellationToken cancel);
    QCoro::Task<> installWork();
    QCoro::Task<> connectAccount(CancellationToken cancel);
    void share(const Request &request);
    void install();
    void stopSharing();

    SitesContext m_context;
    QUuid m_siteID;

    // view state
    bool m_useDomain = false;
    QString m_subdomain;
    QString m_selectedDomain;
    std::optional<QString> m_restoredHostname;
    std::optional<QString> m_savedHostname;
    QString m_tunnelID;
    /// The running operation's line until its run says its own; none while nothing runs.
    std::optional<QString> m_progress;
    /// Held while an operation runs: Escape and the window's close button end the sheet only
    /// when none does.
    BusySheetLock *m_lock = nullptr;
    std::optional<QString> m_error;
    std::optional<CancellationToken> m_operation;
    std::optional<Request> m_request;
    std::optional<QUuid> m_ignoredErrorSession;
    std::optional<bool> m_followedAccount;
    CancellationToken m_domainLoad;
    bool m_restored = false;

    // frame
    PageHeading *m_heading = nullptr;
    QLabel *m_missing = nullptr;
    QLabel *m_restriction = nullptr;
    QWidget *m_choice = nullptr;
    QPushButton *m_quickLink = nullptr;
    QPushButton *m_yourDomain = nullptr;
    QWidget *m_installRow = nullptr;
    QPushButton *m_install = nullptr;
    QWidget *m_quickTexts = nullptr;
    QLabel *m_startNote = nullptr;
    RunLine *m_progressLine = nullptr;
    ErrorLine *m_failure = nullptr;
    QPushButton *m_openLog = nullptr;
    QLabel *m_footerNote = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_share = nullptr;

    // own-domain options
    QWidget *m_domainOptions = nullptr;
    QWidget *m_connectRow = nullptr;
    QPushButton *m_connect = nullptr;
    QWidget *m_connected = nullptr;
    QWidget *m_subdomainRow = nullptr;
    QLineEdit *m_subdomainField = nullptr;
    QLabel *m_domainSuffix = nullptr;
    QComboBox *m_domainPicker = nullptr;
    QLabel *m_addressHint = nullptr;
    QWidget *m_lookupRow = nullptr;
    BusyLine *m_lookupBusy = nullptr;
    QLabel *m_lookupError = nullptr;
    QPushButton *m_retry = nullptr;
    QComboBox *m_tunnelPicker = nullptr;
    QLabel *m_createNote = nullptr;

    // active link
    KIVCard *m_activeLink = nullptr;
    BusyLine *m_connecting = nullptr;
    StatusBadge *m_linkState = nullptr;
    QWidget *m_linkRow = nullptr;
    QLabel *m_linkAddress = nullptr;
    CopyButton *m_copyLink = nullptr;
    QToolButton *m_openLink = nullptr;
    QLabel *m_linkPending = nullptr;
    QLabel *m_remoteNote = nullptr;
    std::optional<QUuid> m_shownSession;
};

} // namespace kiv
