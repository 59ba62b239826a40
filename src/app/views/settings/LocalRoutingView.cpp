#include "app/views/settings/LocalRoutingView.h"

#include <algorithm>
#include <memory>

#include <QBoxLayout>
#include <QDesktopServices>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "app/model/AppRouting.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/RunLine.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVPaths.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/routing/LocalRoutingSetupRun.h"
#include "core/sites/SiteManager.h"
#include "platform/trust/NssTrustStore.h"

namespace kiv {

namespace {

using LocalRoutingPresentation::Action;

const QString handoverTitle = QStringLiteral("Switch local domains to KIV?");
const QString handoverText = QStringLiteral(
    "KIV will back up the current .test configuration and use local web ports 80 and 443. The previous "
    "configuration is restored when you disable KIV’s local domains. Projects and databases stay in place.");

QPushButton *button(const QString &title, const QString &name, QWidget *parent)
{
    auto *made = new QPushButton(title, parent);
    made->setObjectName(name);
    made->setAccessibleName(title);
    return made;
}

} // namespace

LocalRoutingView::LocalRoutingView(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("localRoutingView"));
    // The sections wrap their text to the width they get; only the height may scroll.
    const ScrollingPage *page = ScrollingPage::fill(this, {.horizontal = Qt::ScrollBarAlwaysOff});
    QWidget *content = page->content();
    QVBoxLayout *layout = page->column();
    layout->addWidget(makeDomainsSection());
    layout->addWidget(makeHTTPSSection());
    m_runLine = new RunLine(content);
    m_runLine->setObjectName(QStringLiteral("localRoutingProgress"));
    // The failure shares the page's error line with the runner's refusal to start the run.
    m_runLine->setShowsOutcome(false);
    layout->addWidget(m_runLine);
    m_failure = new ErrorLine(content);
    m_failure->setObjectName(QStringLiteral("localRoutingError"));
    layout->addWidget(m_failure);
    layout->addStretch(1);

    connect(m_context.localRouting, &LocalRoutingManager::changed, this, &LocalRoutingView::showState);
    connect(m_context.sites, &SiteManager::changed, this, &LocalRoutingView::showState);
    // The addresses follow the selected site.
    connect(m_context.viewState, &AppViewState::changed, this, &LocalRoutingView::showState);
    showState();
}

QWidget *LocalRoutingView::makeDomainsSection()
{
    auto *section = new QGroupBox(QStringLiteral("Local Domains"), this);
    auto *form = new QFormLayout(section);
    m_addresses = selectableText(section, QStringLiteral("siteAddresses"));
    m_addresses->installEventFilter(this);
    form->addRow(QStringLiteral("Site addresses"), m_addresses);
    m_status = selectableText(section, QStringLiteral("localRoutingStatus"));
    form->addRow(QStringLiteral("Status"), m_status);

    m_gatewayFailure = new QWidget(section);
    auto *failure = new QVBoxLayout(m_gatewayFailure);
    failure->setContentsMargins(0, 0, 0, 0);
    m_gatewayError = new ErrorLine(m_gatewayFailure);
    m_gatewayError->setObjectName(QStringLiteral("gatewayError"));
    failure->addWidget(m_gatewayError);
    auto *openLog =
        button(QStringLiteral("Open Routing Log"), QStringLiteral("openRoutingLog"), m_gatewayFailure);
    connect(openLog, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_context.localRouting->logPath())); });
    failure->addWidget(openLog, 0, Qt::AlignLeft);
    form->addRow(m_gatewayFailure);

    m_notice = new QWidget(section);
    auto *notice = new QVBoxLayout(m_notice);
    notice->setContentsMargins(0, 0, 0, 0);
    auto *noticeLine = new QHBoxLayout;
    m_noticeSymbol = plainLabel(m_notice);
    m_noticeSymbol->setObjectName(QStringLiteral("systemNoticeSymbol"));
    noticeLine->addWidget(m_noticeSymbol, 0, Qt::AlignTop);
    m_noticeText = selectableText(m_notice, QStringLiteral("systemNotice"));
    TextStyles::makeSecondary(m_noticeText);
    noticeLine->addWidget(m_noticeText, 1);
    notice->addLayout(noticeLine);
    m_details = new QToolButton(m_notice);
    m_details->setObjectName(QStringLiteral("preflightDetails"));
    m_details->setText(QStringLiteral("Details"));
    m_details->setAccessibleName(QStringLiteral("Details"));
    m_details->setCheckable(true);
    m_details->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_details->setArrowType(Qt::RightArrow);
    m_details->setAutoRaise(true);
    notice->addWidget(m_details, 0, Qt::AlignLeft);
    m_issues = selectableText(m_notice, QStringLiteral("preflightIssues"));
    m_issues->setFont(TextStyles::caption(font()));
    TextStyles::makeSecondary(m_issues);
    m_issues->setVisible(false);
    notice->addWidget(m_issues);
    connect(m_details, &QToolButton::toggled, this, [this](bool expanded) {
        m_details->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        m_issues->setVisible(expanded);
    });
    form->addRow(m_notice);

    m_actionRow = new QWidget(section);
    auto *row = new QHBoxLayout(m_actionRow);
    row->setContentsMargins(0, 0, 0, 0);
    for (const Action action : {Action::restartRouting, Action::repair, Action::approve, Action::switchToKIV,
                                Action::enable, Action::disable}) {
        QPushButton *made = button(LocalRoutingPresentation::title(action),
                                   LocalRoutingPresentation::objectName(action), m_actionRow);
        connect(made, &QPushButton::clicked, this, [this, action] { trigger(action); });
        row->addWidget(made);
        m_actions.emplace(action, made);
    }
    row->addStretch(1);
    auto *check =
        button(QStringLiteral("Check Again"), QStringLiteral("checkLocalRoutingAgain"), m_actionRow);
    connect(check, &QPushButton::clicked, this, [this] { run(LocalRoutingSetupRun::Change::checkAgain); });
    row->addWidget(check);
    form->addRow(m_actionRow);

    m_handoverHint =
        secondaryText(QStringLiteral("Stop the other app’s web and DNS services, then check again. Its "
                                     "menu bar app may quit while those services stay running."),
                      section, true);
    m_handoverHint->setObjectName(QStringLiteral("handoverHint"));
    form->addRow(m_handoverHint);
    form->addRow(
        secondaryText(QStringLiteral("Sites stay on this computer. KIV asks for an administrator’s password "
                                     "to allow its helper the first time."),
                      section, true));
    return section;
}

QWidget *LocalRoutingView::makeHTTPSSection()
{
    auto *section = new QGroupBox(QStringLiteral("Local HTTPS"), this);
    auto *form = new QFormLayout(section);
    auto *row = new QHBoxLayout;
    m_trust = selectableText(section, QStringLiteral("certificateTrust"));
    row->addWidget(m_trust, 1);
    auto *show = button(QStringLiteral("Show Certificates"), QStringLiteral("showCertificates"), section);
    connect(show, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(m_context.sites->root().file(QStringLiteral("certificates"))));
    });
    row->addWidget(show);
    form->addRow(QStringLiteral("Certificates"), row);
    form->addRow(
        secondaryText(QStringLiteral("Turn on a site’s HTTPS switch to create its certificate. KIV asks your "
                                     "browsers to trust it once, when you secure your first site."),
                      section, true));
    return section;
}

bool LocalRoutingView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_addresses && event->type() == QEvent::Resize) {
        alignAddresses();
    }
    return QWidget::eventFilter(watched, event);
}

void LocalRoutingView::alignAddresses()
{
    const int room = m_addresses->contentsRect().width() - 2 * m_addresses->margin();
    const bool wraps = m_addresses->fontMetrics().horizontalAdvance(m_addresses->text()) > room;
    const Qt::Alignment alignment = (wraps ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    if (m_addresses->alignment() != alignment) {
        m_addresses->setAlignment(alignment);
    }
}

void LocalRoutingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing reads the machine again: the user may have changed it meanwhile.
    m_context.runner->launch(this, m_context.localRouting->refreshSystemStatus());
    m_context.runner->launch(this, checkTrust());
}

QString LocalRoutingView::siteAddresses() const
{
    const LocalRoutingManager &routing = *m_context.localRouting;
    const std::vector<Site> &sites = m_context.sites->sites();
    if (const std::optional<QUuid> selected = m_context.viewState->selectedSiteID()) {
        for (const Site &site : sites) {
            if (site.id == *selected) {
                return routing.preferredHostname(site);
            }
        }
    }
    QStringList addresses;
    for (const Site &site : sites) {
        addresses.append(routing.preferredHostname(site));
    }
    return LocalRoutingPresentation::siteAddresses(addresses);
}

void LocalRoutingView::showState()
{
    const LocalRoutingManager &routing = *m_context.localRouting;
    const LocalRoutingStatus &status = routing.systemStatus();
    m_addresses->setText(siteAddresses());
    alignAddresses();
    m_status->setText(LocalRoutingPresentation::statusText(status, routing.isRunning()));

    m_gatewayFailure->setVisible(routing.lastError().has_value());
    m_gatewayError->setMessage(routing.lastError());

    m_notice->setVisible(status.systemNotice.has_value());
    m_noticeText->setText(status.systemNotice.value_or(QString()));
    showSymbol(m_noticeSymbol,
               status.needsHelperRepair ? QStringLiteral("exclamationmark.circle")
                                        : QStringLiteral("info.circle"),
               Spacing::smallSymbolSize);
    m_details->setVisible(!status.preflightIssues.isEmpty());
    m_issues->setVisible(!status.preflightIssues.isEmpty() && m_details->isChecked());
    m_issues->setText(status.preflightIssues.join(QStringLiteral("\n\n")));

    const std::vector<LocalRoutingPresentation::ActionButton> shown =
        LocalRoutingPresentation::actions(status);
    for (const auto &[action, made] : m_actions) {
        const auto found = std::find_if(shown.begin(), shown.end(), [action = action](const auto &button) {
            return button.action == action;
        });
        made->setVisible(found != shown.end());
        made->setEnabled(found != shown.end() && found->enabled);
    }
    m_actionRow->setEnabled(!m_busy);
    m_handoverHint->setVisible(LocalRoutingPresentation::showsHandoverHint(status));

    m_trust->setText(m_isTrusted ? QStringLiteral("Trusted for this user")
                                 : QStringLiteral("Not set up yet"));
    m_runLine->setWaitingText(m_busy ? QStringLiteral("Updating local domains…") : QString());
    m_failure->setMessage(m_error);
}

void LocalRoutingView::trigger(Action action)
{
    using Change = LocalRoutingSetupRun::Change;
    switch (action) {
    case Action::enable:
        run(Change::enable);
        return;
    case Action::switchToKIV:
        confirmHandover();
        return;
    case Action::repair:
        run(Change::repair);
        return;
    case Action::restartRouting:
        run(Change::restart);
        return;
    case Action::disable:
        run(Change::disable);
        return;
    case Action::approve:
        run(Change::approve);
        return;
    }
}

void LocalRoutingView::confirmHandover()
{
    const Confirmation question{
        .title = handoverTitle,
        .text = handoverText,
        .confirm = QStringLiteral("Switch to KIV"),
    };
    QPointer<LocalRoutingView> self(this);
    MessageBoxes::confirm(this, question, [self](bool confirmed) {
        if (self && confirmed) {
            self->run(LocalRoutingSetupRun::Change::switchOver);
        }
    });
}

void LocalRoutingView::run(LocalRoutingSetupRun::Change change)
{
    // Not cancelled with the page: the routing manager's state shows the outcome on the next one.
    m_context.runner->launch(this, runChange(m_context.routing->makeSetupRun(change)));
}

QCoro::Task<> LocalRoutingView::runChange(std::shared_ptr<LocalRoutingSetupRun> run)
{
    QPointer<LocalRoutingView> self(this);
    OperationRunner *runner = m_context.runner;
    m_busy = true;
    m_error.reset();
    m_runLine->follow(run);
    showState();
    RunStep operation = [run](CancellationToken cancel) { return runCancelledWith(run, std::move(cancel)); };
    // The runner refuses to start the run while the app quits, and says why otherwise.
    std::optional<QString> refusal;
    try {
        co_await runner->runOperation(std::move(operation));
    } catch (const CancellationError &) {
    } catch (...) {
        refusal = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_busy = false;
    m_error = run->outcome() ? run->outcome()->failure : refusal;
    showState();
    co_await checkTrust();
}

QCoro::Task<> LocalRoutingView::checkTrust()
{
    QPointer<LocalRoutingView> self(this);
    const std::uint64_t check = ++m_trustCheck;
    const bool trusted = co_await LocalCertificateTrust::isTrusted(
        m_context.sites->root(), NssTrustStore(NssTrustStore::userDefault(KIVPaths::home())),
        CancellationToken());
    if (!self || check != m_trustCheck) {
        co_return;
    }
    m_isTrusted = trusted;
    showState();
}

} // namespace kiv
