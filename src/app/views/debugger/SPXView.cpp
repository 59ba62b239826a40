#include "app/views/debugger/SPXView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AppProfiling.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppSiteSettings.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/KIVCard.h"
#include "app/support/PhpTargetPicker.h"
#include "app/support/SecondaryText.h"
#include "app/support/StatusBadge.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/debugger/PHPExtensionPage.h"
#include "app/views/debugger/SPXDashboardWebView.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/profiling/InspectorSPX.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

// The manager's work as plain coroutines over copies, so that no lambda coroutine holds captures.
QCoro::Task<> installInto(InspectorSPX *manager, RuntimeInstallation runtime, CancellationToken cancel)
{
    co_await manager->install(std::move(runtime), std::move(cancel));
}

QCoro::Task<> importInto(InspectorSPX *manager, QString module, QString assets, RuntimeInstallation runtime,
                         CancellationToken cancel)
{
    co_await manager->importExtension(std::move(module), std::move(assets), std::move(runtime),
                                      std::move(cancel));
}

QCoro::Task<> removeFrom(InspectorSPX *manager, RuntimeInstallation runtime)
{
    manager->remove(runtime);
    co_return;
}

QCoro::Task<> startDashboardOf(InspectorSPX *manager, RuntimeInstallation runtime, QUuid site,
                               CancellationToken cancel)
{
    co_await manager->startDashboard(std::move(runtime), site, std::move(cancel));
}

} // namespace

SPXView::SPXView(DebuggerPageContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_page(new PHPExtensionPage(
          *this, m_context,
          {.extension = QStringLiteral("SPX"),
           .prefix = QStringLiteral("spx"),
           .pageName = QStringLiteral("spxPage"),
           .errorName = QStringLiteral("spxError"),
           .title = QStringLiteral("SPX Profiler"),
           .subtitle = QStringLiteral("Explore function timelines, flamegraphs and memory with SPX."),
           .symbol = QStringLiteral("flame"),
           .importSymbol = QStringLiteral("square.and.arrow.down"),
           .fallback = DebuggerPageTargets::RuntimeFallback::defaultRuntime,
           .installation = context.profiling->spxInstallation()}))
{
    QWidget *content = m_page->content();
    QVBoxLayout *stack = m_page->column();
    stack->addWidget(makeRuntimeCard(content));
    stack->addWidget(makeSiteCard(content));
    m_dashboardCard = new KIVCard(QStringLiteral("SPX report explorer"), content);
    m_dashboardCard->setObjectName(QStringLiteral("spxReportExplorer"));
    auto *notice =
        secondaryText(QStringLiteral("SPX is an independent open-source profiler. This embedded dashboard "
                                     "can navigate only its local server."),
                      m_dashboardCard, true);
    notice->setObjectName(QStringLiteral("spxDashboardNotice"));
    m_dashboardCard->addWidget(notice);
    m_dashboardCard->hide();
    stack->addWidget(m_dashboardCard);
    stack->addStretch();

    connect(m_context.sites, &SiteManager::changed, this, [this] { refresh(); });
    connect(m_context.runtimes, &RuntimeManager::changed, this, [this] { refresh(); });
    connect(m_context.runtimeChanges, &AppRuntimeChanges::changed, this, [this] { refresh(); });
    connect(&spx(), &InspectorSPX::changed, this, [this] { refresh(); });
    connect(m_page, &PHPExtensionPage::installationEnded, this, [this] { refresh(); });
    refresh();
}

SPXView::~SPXView()
{
    m_page->cancelInstallation();
}

void SPXView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous()) {
        return; // the window was minimised; the page is still the one shown
    }
    // Leaving the page ends an install or import it started; the dashboard server stays the manager's.
    m_page->cancelInstallation();
    m_page->picker().reset();
    refresh();
}

KIVCard *SPXView::makeRuntimeCard(QWidget *parent)
{
    auto *card = new KIVCard(QStringLiteral("SPX extension"), parent);
    QComboBox *runtimePicker =
        m_page->makeRuntimePicker(QStringLiteral("spxRuntime"), QStringLiteral("PHP runtime"), card);
    card->addLayout(labelledRow(QStringLiteral("PHP runtime"), runtimePicker, card));

    m_runtimeBlock = new QWidget(card);
    auto *column = new QVBoxLayout(m_runtimeBlock);
    column->setContentsMargins(0, 0, 0, 0);
    const PHPExtensionPage::Controls controls = m_page->makeControls(m_runtimeBlock);
    auto *row = new QHBoxLayout;
    m_installStatus = plainLabel(m_runtimeBlock);
    m_installStatus->setObjectName(QStringLiteral("spxInstallStatus"));
    row->addWidget(m_installStatus);
    row->addStretch();
    row->addWidget(controls.install);
    row->addWidget(controls.manage);
    column->addLayout(row);
    column->addWidget(controls.inUse);
    column->addWidget(controls.latest);
    card->addWidget(m_runtimeBlock);

    card->addWidget(controls.progress);
    m_supportNote = secondaryText(QString(), card, true);
    m_supportNote->setObjectName(QStringLiteral("spxSupportNote"));
    card->addWidget(m_supportNote);
    card->addWidget(controls.sourceNote);

    connect(&m_page->picker(), &PhpTargetPicker::chosen, this, &SPXView::refresh);
    connect(m_page, &PHPExtensionPage::installRequested, this, [this] {
        if (const std::optional<RuntimeInstallation> chosen = runtime()) {
            install(*chosen);
        }
    });
    connect(m_page, &PHPExtensionPage::importRequested, this, [this] {
        if (const std::optional<RuntimeInstallation> chosen = runtime()) {
            chooseExtension(*chosen);
        }
    });
    connect(m_page, &PHPExtensionPage::checkRequested, this,
            [this] { m_context.runner->launch(this, checkForUpdates()); });
    connect(m_page, &PHPExtensionPage::removeRequested, this, [this] {
        if (const std::optional<RuntimeInstallation> chosen = runtime()) {
            remove(*chosen);
        }
    });
    return card;
}

KIVCard *SPXView::makeSiteCard(QWidget *parent)
{
    auto *card = new KIVCard(QStringLiteral("Capture a request"), parent);
    m_noSiteText = secondaryText(
        QStringLiteral("Add a PHP or Laravel site and install its runtime to capture requests."), card,
        false);
    m_noSiteText->setObjectName(QStringLiteral("spxNoSite"));
    card->addWidget(m_noSiteText);

    m_siteBlock = new QWidget(card);
    auto *column = new QVBoxLayout(m_siteBlock);
    column->setContentsMargins(0, 0, 0, 0);
    m_sitePicker = m_page->picker().makeSitePicker(QStringLiteral("spxSite"), m_siteBlock);
    column->addLayout(labelledRow(QStringLiteral("Site"), m_sitePicker, m_siteBlock));
    auto *row = new QHBoxLayout;
    m_badge = new StatusBadge(QString(), false, m_siteBlock);
    m_badge->setObjectName(QStringLiteral("spxBadge"));
    m_enableButton = new QPushButton(m_siteBlock);
    m_enableButton->setObjectName(QStringLiteral("spxToggle"));
    m_captureButton = new QPushButton(Symbols::icon(QStringLiteral("arrow.up.right.square")),
                                      QStringLiteral("Capture Request"), m_siteBlock);
    m_captureButton->setObjectName(QStringLiteral("spxCapture"));
    row->addWidget(m_badge);
    row->addStretch();
    row->addWidget(m_enableButton);
    row->addWidget(m_captureButton);
    column->addLayout(row);
    m_refusal = new ErrorLine(m_siteBlock);
    m_refusal->setObjectName(QStringLiteral("spxRefusal"));
    column->addWidget(m_refusal);
    auto *hint = secondaryText(
        QStringLiteral("Turn off Xdebug debugging, automatic debugging and profiling before enabling SPX."),
        m_siteBlock, false);
    m_xdebugHint = symbolLine(QStringLiteral("info.circle"), hint, m_siteBlock);
    m_xdebugHint->setObjectName(QStringLiteral("spxXdebugHint"));
    column->addWidget(m_xdebugHint);
    column->addWidget(secondaryText(
        QStringLiteral(
            "Enabling restarts this site with SPX. Only requests with its private trigger are captured. "
            "Captures stay on this computer; the dashboard opens at a private loopback address."),
        m_siteBlock, true));
    auto *dashboardRow = new QHBoxLayout;
    m_openDashboard = new QPushButton(Symbols::icon(QStringLiteral("chart.bar.xaxis")),
                                      QStringLiteral("Open Dashboard"), m_siteBlock);
    m_openDashboard->setObjectName(QStringLiteral("spxOpenDashboard"));
    m_showCaptures = new QPushButton(Symbols::icon(QStringLiteral("folder")), QStringLiteral("Show Captures"),
                                     m_siteBlock);
    m_showCaptures->setObjectName(QStringLiteral("spxShowCaptures"));
    m_closeDashboard = new QPushButton(QStringLiteral("Close Dashboard"), m_siteBlock);
    m_closeDashboard->setObjectName(QStringLiteral("spxCloseDashboard"));
    dashboardRow->addWidget(m_openDashboard);
    dashboardRow->addWidget(m_showCaptures);
    dashboardRow->addStretch();
    dashboardRow->addWidget(m_closeDashboard);
    column->addLayout(dashboardRow);
    card->addWidget(m_siteBlock);

    connect(m_enableButton, &QPushButton::clicked, this, [this] {
        const std::optional<Site> current = site();
        const std::optional<RuntimeInstallation> effective = runtime();
        if (current && effective) {
            m_context.runner->launch(this, setEnabled(!current->spxEnabled, *current, *effective));
        }
    });
    connect(m_captureButton, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            captureRequest(*current);
        }
    });
    connect(m_openDashboard, &QPushButton::clicked, this, [this] {
        const std::optional<Site> current = site();
        const std::optional<RuntimeInstallation> effective = runtime();
        if (current && effective) {
            m_context.runner->launch(this, openDashboard(*effective, *current));
        }
    });
    connect(m_showCaptures, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            showCaptures(*current);
        }
    });
    connect(m_closeDashboard, &QPushButton::clicked, this, [this] { spx().stopDashboard(); });
    return card;
}

InspectorSPX &SPXView::spx() const
{
    return m_context.profiling->spx();
}

std::optional<Site> SPXView::site() const
{
    return m_page->site();
}

std::optional<RuntimeInstallation> SPXView::runtime() const
{
    return m_page->runtime();
}

const std::optional<QString> &SPXView::error() const
{
    return m_page->error();
}

bool SPXView::isInstalling() const
{
    return m_page->isBlocked(spx().isInstalling());
}

bool SPXView::extensionIsInUse(const RuntimeInstallation &runtime) const
{
    return m_context.sites->usesSPXExtension(spx().extensionURL(runtime));
}

void SPXView::refresh()
{
    const std::optional<Site> current = site();
    m_page->picker().followShownSite(current ? std::optional(current->id) : std::nullopt);
    const std::optional<RuntimeInstallation> effective = runtime();
    m_page->showTargets(!isInstalling() && !m_isUpdating);
    refreshRuntime(effective);
    refreshSite(current, effective);
    refreshDashboard();
}

void SPXView::refreshRuntime(const std::optional<RuntimeInstallation> &effective)
{
    m_runtimeBlock->setVisible(effective.has_value());
    const std::optional<QString> reason =
        effective ? InspectorSPX::unavailableReason(*effective) : std::nullopt;
    PHPExtensionPage::Shown shown{.runtime = effective,
                                  .unavailable = reason.has_value(),
                                  .installing = spx().isInstalling(),
                                  .progress = spx().progress(),
                                  .checkingForUpdates = m_isCheckingUpdates};
    if (effective) {
        shown.supported = InspectorSPX::supports(*effective);
        shown.installed = spx().installedExtension(*effective).has_value();
        shown.inUse = extensionIsInUse(*effective);
        const std::optional<QString> version = spx().installedVersion(*effective);
        m_installStatus->setText(!shown.supported
                                     ? QStringLiteral("Unavailable for PHP ") + effective->version
                                 : version ? QStringLiteral("Installed · ") + *version
                                           : QStringLiteral("Not installed"));
    }
    if (const std::optional<QString> &latest = spx().latestRelease()) {
        shown.latest =
            *latest == InspectorSPX::version
                ? QStringLiteral("SPX ") + *latest + QStringLiteral(" is the latest upstream release.")
                : QStringLiteral("Upstream SPX ") + *latest +
                      QStringLiteral(" is available. This KIV build verifies ") + InspectorSPX::version +
                      QStringLiteral("; import a compatible extension and assets or update KIV.");
    }
    m_page->show(shown);
    m_supportNote->setText(
        reason ? *reason
               : QStringLiteral(
                     "Downloaded ready to use for the selected PHP. SPX remains off until enabled for a "
                     "site. Linux supports time, memory, process RSS and I/O metrics."));
}

void SPXView::refreshSite(const std::optional<Site> &current,
                          const std::optional<RuntimeInstallation> &effective)
{
    const bool shown = current && effective;
    m_noSiteText->setVisible(!shown);
    m_siteBlock->setVisible(shown);
    if (!shown) {
        return;
    }
    const bool enabled = current->spxEnabled;
    const bool hasExtension = spx().installedExtension(*effective).has_value();
    m_badge->setLabel(enabled ? QStringLiteral("SPX enabled") : QStringLiteral("SPX off"));
    m_badge->setActive(enabled);
    m_enableButton->setText(enabled ? QStringLiteral("Disable SPX") : QStringLiteral("Enable SPX"));
    // The switch is saved in sites.json: over a list this version may not change it is off, and
    // the reason is said beside it.
    const std::optional<QString> refusal = m_context.sites->changesRefusal();
    m_refusal->setMessage(refusal);
    m_enableButton->setEnabled(!m_isUpdating && !isInstalling() && !refusal && (enabled || hasExtension));
    m_captureButton->setEnabled(enabled && m_context.sites->state(*current) == SiteState::running());
    m_xdebugHint->setVisible(current->debugEnabled || current->automaticDebugging || current->profileEnabled);
    m_openDashboard->setEnabled(hasExtension && !m_isUpdating);
    m_closeDashboard->setVisible(spx().dashboardURL().has_value());
}

void SPXView::refreshDashboard()
{
    const std::optional<QUrl> &address = spx().dashboardURL();
    if (m_dashboard && (!address || m_dashboard->url() != *address)) {
        // Each dashboard address gets a view of its own: nothing of the previous one carries over.
        delete m_dashboard;
        m_dashboard = nullptr;
    }
    if (address && !m_dashboard) {
        m_dashboard = new SPXDashboardWebView(*m_context.webViews, *address, m_dashboardCard);
        auto *layout = static_cast<QVBoxLayout *>(m_dashboardCard->layout());
        // Above the notice, which stays the card's last line.
        layout->insertWidget(layout->count() - 1, m_dashboard);
    }
    m_dashboardCard->setVisible(address.has_value());
}

void SPXView::install(const RuntimeInstallation &runtime)
{
    InspectorSPX *manager = &spx();
    m_page->startInstallation(runtime, [manager, runtime](CancellationToken cancel) {
        return installInto(manager, runtime, std::move(cancel));
    });
    refresh();
}

void SPXView::chooseExtension(const RuntimeInstallation &runtime)
{
    const FileRequest request{.kind = FileRequest::Kind::openFile,
                              .prompt = QStringLiteral("Choose"),
                              .message = QStringLiteral("Choose an SPX extension built for PHP ") +
                                         runtime.version + QStringLiteral(".")};
    QPointer<SPXView> self(this);
    FileDialogs::choose(this, request, [self, runtime](std::optional<QString> module) {
        if (self && module && !module->isEmpty()) {
            self->chooseAssets(runtime, *module);
        }
    });
}

void SPXView::chooseAssets(const RuntimeInstallation &runtime, const QString &module)
{
    const FileRequest request{.kind = FileRequest::Kind::folder,
                              .prompt = QStringLiteral("Choose"),
                              .message = QStringLiteral("Choose the matching SPX web-ui folder.")};
    QPointer<SPXView> self(this);
    FileDialogs::choose(this, request, [self, runtime, module](std::optional<QString> assets) {
        if (!self || !assets || assets->isEmpty()) {
            return;
        }
        InspectorSPX *manager = &self->spx();
        const QString folder = *assets;
        RunStep work = [manager, module, folder, runtime](CancellationToken cancel) {
            return importInto(manager, module, folder, runtime, std::move(cancel));
        };
        self->m_page->startInstallation(runtime, std::move(work));
        self->refresh();
    });
}

void SPXView::remove(const RuntimeInstallation &runtime)
{
    if (extensionIsInUse(runtime) || isInstalling()) {
        return;
    }
    m_context.runner->launch(this, removeExtension(runtime));
}

QCoro::Task<> SPXView::removeExtension(RuntimeInstallation runtime)
{
    QPointer<SPXView> self(this);
    InspectorSPX *manager = &spx();
    RunStep removal = [manager, runtime](CancellationToken) { return removeFrom(manager, runtime); };
    try {
        co_await m_context.runner->runOperation(std::move(removal));
        if (self) {
            m_page->setError(std::nullopt);
        }
    } catch (const std::exception &failure) {
        // Removal has no cancellation of its own: one arriving from shut-down is a failure here.
        if (self) {
            m_page->setError(describeError(failure));
        }
    }
}

QCoro::Task<> SPXView::checkForUpdates()
{
    if (m_isCheckingUpdates) {
        co_return;
    }
    QPointer<SPXView> self(this);
    m_isCheckingUpdates = true;
    refresh();
    std::optional<QString> failure;
    try {
        co_await spx().checkForUpdates();
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!self) {
        co_return;
    }
    m_page->setError(failure);
    m_isCheckingUpdates = false;
    refresh();
}

QCoro::Task<> SPXView::setEnabled(bool enabled, Site site, RuntimeInstallation runtime)
{
    if (m_isUpdating || isInstalling()) {
        co_return;
    }
    QPointer<SPXView> self(this);
    m_isUpdating = true;
    refresh();
    const auto finish = [this](const std::optional<QString> &error) {
        m_page->setError(error);
        m_isUpdating = false;
        refresh();
    };
    Site updated = site;
    updated.spxEnabled = enabled;
    if (enabled) {
        if (const std::optional<QString> refused = m_context.sites->debuggingRefusal(updated)) {
            finish(refused);
            co_return;
        }
        const std::optional<QString> extension = spx().installedExtension(runtime);
        if (!extension) {
            // Nothing to load; the button only gets here through a removal racing the click.
            finish(m_page->error());
            co_return;
        }
        updated.spxExtensionPath = *extension;
        // The site is pinned to the runtime whose extension it now loads.
        updated.phpVersion = runtime.version;
    }
    const bool saved =
        co_await m_context.siteSettings->reconfigureSite(std::move(updated), std::move(site), enabled);
    if (!self) {
        co_return;
    }
    finish(saved ? std::nullopt : m_context.runner->error());
}

QCoro::Task<> SPXView::openDashboard(RuntimeInstallation runtime, Site site)
{
    QPointer<SPXView> self(this);
    InspectorSPX *manager = &spx();
    const QUuid siteID = site.id;
    RunStep start = [manager, runtime, siteID](CancellationToken cancel) {
        return startDashboardOf(manager, runtime, siteID, std::move(cancel));
    };
    try {
        co_await m_context.runner->runOperation(std::move(start));
        if (self) {
            m_page->setError(std::nullopt);
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self) {
            m_page->setError(describeError(failure));
        }
    }
}

void SPXView::captureRequest(const Site &site)
{
    QUrl address;
    try {
        address = spx().captureURL(site);
    } catch (const std::exception &failure) {
        m_page->setError(describeError(failure));
        return;
    }
    SiteActions::openWithDesktop(m_context.viewState, address);
}

void SPXView::showCaptures(const Site &site)
{
    // The folder is SPX's to create; the file manager is only shown where it is.
    SiteActions::openWithDesktop(m_context.viewState, QUrl::fromLocalFile(InspectorSPX::dataDirectory(
                                                          m_context.sites->root(), site.id)));
}

} // namespace kiv
