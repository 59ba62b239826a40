#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "app/views/settings/LocalRoutingPresentation.h"
#include "core/routing/LocalRoutingSetupRun.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace kiv {

class AppRouting;
class AppViewState;
class ErrorLine;
class LocalRoutingManager;
class OperationRunner;
class RunLine;
class SiteManager;

/// The local domains and HTTPS page: the routing helper's status, the action that fits it
/// (enable, switch over from another tool's resolver, approve, repair, restart, disable), the
/// notices and preflight issues of the machine, and whether the local certificate authority is
/// trusted. It keeps only its own view state (busy, the last failure): every change is a routing
/// set-up run through the app's operation runner, whose outcome the page shows, and the rest is
/// the routing manager's published state.
/// The Settings window's Network page and the main window's sheet each hold one.
class LocalRoutingView final : public QWidget
{
    Q_OBJECT
public:
    /// What the page reads and runs; none of it is owned, and all of it outlives the page.
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<AppViewState> viewState;
        Ref<SiteManager> sites;
        Ref<LocalRoutingManager> localRouting;
        /// Makes the set-up runs, which follow the running sites with its refresh.
        Ref<AppRouting> routing;
    };

    explicit LocalRoutingView(Context context, QWidget *parent = nullptr);

    bool isBusy() const { return m_busy; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using Action = LocalRoutingPresentation::Action;

    QWidget *makeDomainsSection();
    QWidget *makeHTTPSSection();
    void showState();
    /// The addresses sit at the trailing edge only once they wrap onto more than one line.
    void alignAddresses();
    QString siteAddresses() const;

    void trigger(Action action);
    void confirmHandover();
    /// Runs the change through the operation runner, with the page busy meanwhile and
    /// the run's failure shown.
    void run(LocalRoutingSetupRun::Change change);
    QCoro::Task<> runChange(std::shared_ptr<LocalRoutingSetupRun> run);
    QCoro::Task<> checkTrust();

    Context m_context;
    bool m_busy = false;
    std::optional<QString> m_error;
    bool m_isTrusted = false;
    std::uint64_t m_trustCheck = 0;

    QLabel *m_addresses = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_gatewayFailure = nullptr;
    ErrorLine *m_gatewayError = nullptr;
    QWidget *m_notice = nullptr;
    QLabel *m_noticeSymbol = nullptr;
    QLabel *m_noticeText = nullptr;
    QToolButton *m_details = nullptr;
    QLabel *m_issues = nullptr;
    QWidget *m_actionRow = nullptr;
    std::map<Action, QPushButton *> m_actions;
    QLabel *m_handoverHint = nullptr;
    QLabel *m_trust = nullptr;
    RunLine *m_runLine = nullptr;
    ErrorLine *m_failure = nullptr;
};

} // namespace kiv
