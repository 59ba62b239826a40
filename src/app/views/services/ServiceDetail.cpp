#include "app/views/services/ServiceDetail.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/CopyButton.h"
#include "app/support/DisclosureButton.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/MessageBoxes.h"
#include "app/support/MiniProgress.h"
#include "app/support/PageHeading.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/services/PostgresExtensionsView.h"
#include "app/views/services/ServiceActions.h"
#include "app/views/services/ServiceBucketsView.h"
#include "app/views/services/ServiceConnectionCard.h"
#include "app/views/services/ServiceInstallationStatus.h"
#include "app/views/services/ServiceMigrationView.h"
#include "app/views/services/ServicePresentation.h"
#include "app/views/services/ServiceReadKey.h"
#include "app/views/services/ServiceSettingsSheet.h"
#include "app/views/services/ServiceTrashSheet.h"
#include "app/views/services/ServicesContext.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

namespace kiv {

namespace {

constexpr auto logPeriod = std::chrono::seconds(2);
constexpr int outputHeight = 170;

QPushButton *smallButton(QWidget *parent, const QString &name, const QString &text,
                         const QString &symbol = {})
{
    auto *button = new QPushButton(symbol.isEmpty() ? QIcon() : Symbols::icon(symbol), text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    return button;
}

/// The manager publishes the update's course and outcome in its state, which the pane shows.
QCoro::Task<> updateRuntime(ServiceManager *services, ServiceInstance instance)
{
    co_await services->updateRuntime(std::move(instance), std::nullopt);
}

} // namespace

ServiceDetail::ServiceDetail(const ServicesContext &context, QUuid instance, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_instance(instance)
{
    setObjectName(QStringLiteral("serviceDetail"));
    const ScrollingPage *page = ScrollingPage::fill(this, {.spacing = Spacing::sectionStep});
    QWidget *content = page->content();
    QVBoxLayout *layout = page->column();

    const std::optional<ServiceInstance> shown = this->instance();
    const ServiceKind kind = shown ? shown->kind : ServiceKind::redis;
    m_heading = new PageHeading(shown ? shown->name : QString(), subtitle(kind), symbol(kind), content);
    layout->addWidget(m_heading);
    layout->addWidget(makeControlRow());
    layout->addWidget(makeUpdateRows());
    m_downloadNotice = secondaryText(QString(), content);
    m_downloadNotice->setObjectName(QStringLiteral("downloadNotice"));
    m_downloadNotice->setText(
        QStringLiteral("KIV will download %1 when you start this service.").arg(title(kind)));
    layout->addWidget(m_downloadNotice);

    m_autoStart = new QCheckBox(QStringLiteral("Start when KIV opens"), content);
    m_autoStart->setObjectName(QStringLiteral("serviceAutoStart"));
    connect(m_autoStart, &QCheckBox::clicked, this, [this](bool enabled) {
        if (const std::optional<ServiceInstance> current = this->instance()) {
            try {
                m_context.services->setAutoStart(enabled, *current);
            } catch (const KIVError &error) {
                m_context.runner->setError(error.message());
            }
        }
        follow();
    });
    layout->addWidget(m_autoStart);
    layout->addWidget(new ServiceConnectionCard(context, instance, content));
    if (shown && (kind == ServiceKind::minio || kind == ServiceKind::rustfs)) {
        layout->addWidget(new ServiceBucketsView(context, *shown, content));
    }
    if (shown && kind == ServiceKind::postgresql) {
        layout->addWidget(new PostgresExtensionsView(m_context.runner, m_context.services, *shown, content));
    }

    auto *disclosure = new DisclosureButton(QStringLiteral("Project Configuration"), content);
    disclosure->setObjectName(QStringLiteral("projectConfiguration"));
    layout->addWidget(disclosure);
    auto *snippetRow = new QWidget(content);
    auto *snippetLayout = new QHBoxLayout(snippetRow);
    snippetLayout->setContentsMargins(0, Spacing::snugStep, 0, 0);
    m_snippet = plainLabel(snippetRow);
    m_snippet->setObjectName(QStringLiteral("environmentSnippet"));
    m_snippet->setFont(TextStyles::caption(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    m_snippet->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *copySnippet = new CopyButton({}, snippetRow);
    copySnippet->setObjectName(QStringLiteral("copyEnvironmentSnippet"));
    snippetLayout->addWidget(m_snippet, 1, Qt::AlignTop);
    snippetLayout->addWidget(copySnippet, 0, Qt::AlignTop);
    snippetRow->setVisible(false);
    layout->addWidget(snippetRow);
    connect(disclosure, &QToolButton::toggled, snippetRow, &QWidget::setVisible);
    connect(copySnippet, &QToolButton::pressed, this,
            [this, copySnippet] { copySnippet->setValue(m_snippet->text()); });

    m_failure = new ErrorLine(content);
    m_failure->setObjectName(QStringLiteral("serviceFailure"));
    layout->addWidget(m_failure);
    m_installation = new ServiceInstallationStatus(
        m_context.services, QStringLiteral("Preparing service…"),
        [services = m_context.services] { services->cancelOperation(); }, content);
    layout->addWidget(m_installation);
    layout->addWidget(makeFileRow());

    auto *output = new KIVCard(QStringLiteral("Recent Output"), content);
    m_output = new QPlainTextEdit(output);
    m_output->setObjectName(QStringLiteral("serviceOutput"));
    m_output->setAccessibleName(QStringLiteral("Recent Output"));
    m_output->setReadOnly(true);
    m_output->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_output->setFixedHeight(outputHeight);
    m_output->setFont(TextStyles::caption(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    output->addWidget(m_output);
    layout->addWidget(output);
    layout->addStretch(1);

    m_logTimer = new QTimer(this);
    m_logTimer->setInterval(logPeriod);
    connect(m_logTimer, &QTimer::timeout, this, &ServiceDetail::refreshLog);
    connect(m_context.services, &ServiceManager::changed, this, &ServiceDetail::follow);
    connect(m_context.services, &ServiceManager::startWaiting, this, [this](const QUuid &waiter) {
        if (waiter == m_instance) {
            follow();
        }
    });
    follow();
    refreshLog();
}

void ServiceDetail::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The recent output is read only while someone can see it.
    if (!m_logTimer->isActive()) {
        m_logTimer->start();
        refreshLog();
    }
}

void ServiceDetail::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_logTimer->stop();
}

QWidget *ServiceDetail::makeControlRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::stackSpacing);
    m_run =
        smallButton(row, QStringLiteral("serviceRun"), QStringLiteral("Start"), QStringLiteral("play.fill"));
    connect(m_run, &QPushButton::clicked, this, [this] {
        if (const std::optional<ServiceInstance> current = instance()) {
            ServiceActions::toggle(m_context.runner, m_context.services, *current);
        }
    });
    m_restart = smallButton(row, QStringLiteral("serviceRestart"), QStringLiteral("Restart"),
                            QStringLiteral("arrow.clockwise"));
    connect(m_restart, &QPushButton::clicked, this, [this] {
        if (const std::optional<ServiceInstance> current = instance()) {
            ServiceActions::restart(m_context.runner, m_context.services, *current);
        }
    });
    m_badge = new StatusBadge({}, false, row);
    m_badge->setObjectName(QStringLiteral("serviceBadge"));
    m_actions = new QToolButton(row);
    m_actions->setObjectName(QStringLiteral("serviceActions"));
    m_actions->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
    m_actions->setFixedSize(Spacing::menuButtonSize, Spacing::menuButtonSize);
    m_actions->setAutoRaise(true);
    m_actions->setPopupMode(QToolButton::InstantPopup);
    m_actions->setToolTip(QStringLiteral("Service actions"));
    m_actions->setAccessibleName(QStringLiteral("Service Actions"));
    TextStyles::hideMenuIndicator(m_actions);
    auto *menu = new QMenu(m_actions);
    const auto add = [menu](const QString &name, const QString &text) {
        QAction *action = menu->addAction(text);
        action->setObjectName(name);
        return action;
    };
    m_edit = add(QStringLiteral("editService"), QStringLiteral("Edit Service…"));
    connect(m_edit, &QAction::triggered, this, &ServiceDetail::openSettings);
    m_clone = add(QStringLiteral("cloneService"), QStringLiteral("Clone…"));
    connect(m_clone, &QAction::triggered, this, [this] {
        if (const std::optional<ServiceInstance> current = instance()) {
            ServiceActions::clone(m_context.runner, m_context.services, *current);
        }
    });
    m_migrate = add(QStringLiteral("migrateService"), QStringLiteral("Migrate to New Version…"));
    connect(m_migrate, &QAction::triggered, this, &ServiceDetail::openMigration);
    menu->addSeparator();
    m_remove = add(QStringLiteral("removeService"), QStringLiteral("Remove Service…"));
    connect(m_remove, &QAction::triggered, this, &ServiceDetail::confirmRemoval);
    m_trash = add(QStringLiteral("trashService"), QStringLiteral("Move Service to Trash…"));
    connect(m_trash, &QAction::triggered, this, &ServiceDetail::openTrash);
    m_actions->setMenu(menu);
    // The menu's items work from the keyboard wherever the focus is in the pane.
    for (QAction *action : menu->actions()) {
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
    }
    layout->addWidget(m_run);
    layout->addWidget(m_restart);
    layout->addStretch(1);
    layout->addWidget(m_badge);
    layout->addWidget(m_actions);
    return row;
}

QWidget *ServiceDetail::makeUpdateRows()
{
    auto *rows = new QWidget(this);
    auto *layout = new QVBoxLayout(rows);
    layout->setContentsMargins(0, 0, 0, 0);
    m_offer = new QWidget(rows);
    m_offer->setObjectName(QStringLiteral("runtimeUpdateOffer"));
    auto *offer = new QHBoxLayout(m_offer);
    offer->setContentsMargins(0, Spacing::tightStep, 0, Spacing::tightStep);
    offer->setSpacing(Spacing::rowStep);
    auto *symbol = smallSymbol(QStringLiteral("arrow.down.circle"), m_offer);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::lineStep);
    m_offerTitle = plainLabel(m_offer);
    m_offerTitle->setObjectName(QStringLiteral("runtimeUpdateTitle"));
    m_offerNote = secondaryText(QString(), m_offer, true);
    m_offerNote->setObjectName(QStringLiteral("runtimeUpdateNote"));
    texts->addWidget(m_offerTitle);
    texts->addWidget(m_offerNote);
    m_update = smallButton(m_offer, QStringLiteral("updateRuntime"), QStringLiteral("Update Build"));
    connect(m_update, &QPushButton::clicked, this, [this] {
        if (const std::optional<ServiceInstance> current = instance()) {
            m_context.runner->launch(m_context.runner, updateRuntime(m_context.services, *current));
        }
    });
    offer->addWidget(symbol, 0, Qt::AlignVCenter);
    offer->addLayout(texts, 1);
    offer->addSpacing(Spacing::relatedStep);
    offer->addWidget(m_update, 0, Qt::AlignVCenter);
    layout->addWidget(m_offer);

    m_migration = new QWidget(rows);
    m_migration->setObjectName(QStringLiteral("runtimeMigration"));
    auto *migration = new QHBoxLayout(m_migration);
    migration->setContentsMargins(0, Spacing::tightStep, 0, Spacing::tightStep);
    migration->setSpacing(Spacing::rowStep);
    // The leading mark says whether the upgrade still works or has ended in a failure.
    m_migrationSpinner = miniProgress(QStringLiteral("Updating runtime"), m_migration);
    m_migrationSpinner->setObjectName(QStringLiteral("runtimeMigrationSpinner"));
    m_migrationSymbol = plainLabel(m_migration);
    m_migrationSymbol->setObjectName(QStringLiteral("runtimeMigrationSymbol"));
    showSymbol(m_migrationSymbol, QStringLiteral("info.circle"), Spacing::smallSymbolSize);
    m_migrationText = secondaryText(QString(), m_migration);
    m_migrationText->setObjectName(QStringLiteral("runtimeMigrationText"));
    m_cancelUpdate =
        smallButton(m_migration, QStringLiteral("cancelRuntimeUpdate"), QStringLiteral("Cancel Update"));
    connect(m_cancelUpdate, &QPushButton::clicked, this, [this] {
        if (const std::optional<ServiceInstance> current = instance()) {
            m_context.services->cancelRuntimeUpdate(*current);
        }
    });
    m_retry = smallButton(m_migration, QStringLiteral("retryRuntimeMigration"), QStringLiteral("Retry"));
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (const std::optional<ServiceInstance> current = instance()) {
            m_context.runner->launch(m_context.runner, m_context.services->retryRuntimeMigration(*current));
        }
    });
    migration->addWidget(m_migrationSpinner, 0, Qt::AlignTop);
    migration->addWidget(m_migrationSymbol, 0, Qt::AlignTop);
    migration->addWidget(m_migrationText, 1, Qt::AlignTop);
    migration->addWidget(m_cancelUpdate, 0, Qt::AlignTop);
    migration->addWidget(m_retry, 0, Qt::AlignTop);
    layout->addWidget(m_migration);
    m_progress = new BusyLine(rows);
    m_progress->setObjectName(QStringLiteral("serviceProgress"));
    // What a start waits for is a whole sentence, longer than the pane is wide at the window's
    // first size.
    m_progress->setWordWrap(true);
    layout->addWidget(m_progress);
    return rows;
}

QWidget *ServiceDetail::makeFileRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *data = smallButton(row, QStringLiteral("openDataFolder"), QStringLiteral("Data Folder"),
                             QStringLiteral("folder"));
    auto *configuration = smallButton(row, QStringLiteral("openConfiguration"),
                                      QStringLiteral("Configuration"), QStringLiteral("slider.horizontal.3"));
    auto *log =
        smallButton(row, QStringLiteral("openLog"), QStringLiteral("Open Log"), QStringLiteral("doc.text"));
    const auto open = [this](QString (ServiceManager::*path)(const ServiceInstance &) const) {
        return [this, path] {
            if (const std::optional<ServiceInstance> current = instance()) {
                ServiceActions::openWithDesktop(m_context.runner,
                                                QUrl::fromLocalFile((m_context.services->*path)(*current)));
            }
        };
    };
    connect(data, &QPushButton::clicked, this, open(&ServiceManager::directory));
    connect(configuration, &QPushButton::clicked, this, open(&ServiceManager::configurationPath));
    connect(log, &QPushButton::clicked, this, open(&ServiceManager::logPath));
    layout->addWidget(data);
    layout->addWidget(configuration);
    layout->addStretch(1);
    layout->addWidget(log);
    return row;
}

std::optional<ServiceInstance> ServiceDetail::instance() const
{
    for (const ServiceInstance &candidate : m_context.services->instances()) {
        if (candidate.id == m_instance) {
            return candidate;
        }
    }
    return std::nullopt;
}

void ServiceDetail::follow()
{
    const std::optional<ServiceInstance> shown = instance();
    if (!shown) {
        return;
    }
    ServiceManager &services = *m_context.services;
    const ServiceStatus status = services.status(shown->id);
    const bool stopping = services.isStopping(*shown);
    const bool reserved = services.isMaintaining(*shown);
    const bool held = stopping || reserved;
    const bool active =
        status.phase == ServiceStatus::Phase::running || status.phase == ServiceStatus::Phase::starting;
    m_heading->setTitle(shown->name);
    m_run->setText(ServicePresentation::runLabel(services, *shown));
    m_run->setAccessibleName(m_run->text());
    m_run->setIcon(Symbols::icon(active ? QStringLiteral("stop.fill") : QStringLiteral("play.fill")));
    m_run->setEnabled(!held);
    m_restart->setEnabled(status.isRunning() && !held);
    m_badge->setLabel(ServicePresentation::badgeLabel(services, *shown));
    m_badge->setActive(status.isRunning());
    m_edit->setEnabled(!held);
    m_clone->setEnabled(!held && !active);
    m_migrate->setVisible(ServiceMigrationManager::supports(shown->kind));
    m_migrate->setEnabled(!held && !active);
    m_remove->setEnabled(!held);
    m_trash->setEnabled(!held && !active);
    m_autoStart->setChecked(shown->autoStart);
    m_autoStart->setEnabled(!reserved);
    m_failure->setMessage(status.error());
    m_installation->setVisible(services.isBusy());
    followUpdates(*shown);
    // The instance's files are read again only on a change that concerns them; most changes of the
    // registry are another instance's.
    if (ServiceReadKey key = ServiceReadKey::of(services, shown->id); key != m_readKey) {
        m_readKey = std::move(key);
        m_downloadNotice->setVisible(!services.executable(*shown) && !services.isBusy());
        m_snippet->setText(services.environmentSnippet(*shown).trimmed());
        // A start or stop writes to the log: it shows at once rather than at the next tick.
        refreshLog();
    }
    const bool key = status.isRunning();
    if (m_versionKey != key) {
        m_versionKey = key;
        refreshVersion();
    }
}

void ServiceDetail::followUpdates(const ServiceInstance &shown)
{
    ServiceManager &services = *m_context.services;
    const ServiceStatus status = services.status(shown.id);
    const bool held = services.isStopping(shown) || services.isMaintaining(shown);
    const bool updating = services.isUpdatingRuntime(shown);
    const auto offer = services.runtimeUpdates().find(shown.id);
    m_offer->setVisible(offer != services.runtimeUpdates().end() && !updating);
    if (offer != services.runtimeUpdates().end()) {
        const ServiceRuntimeUpdate &update = offer->second;
        m_offerTitle->setText(
            update.isBuildUpdate()
                ? QStringLiteral("A runtime build update is available.")
                : QStringLiteral("%1 %2 is available.").arg(title(shown.kind), update.availableVersion));
        m_offerNote->setText(
            status.isRunning()
                ? QStringLiteral("KIV briefly restarts this service and keeps a recovery copy.")
                : QStringLiteral("KIV verifies the update and keeps this service stopped."));
        m_update->setText(update.isBuildUpdate() ? QStringLiteral("Update Build")
                                                 : QStringLiteral("Update to ") + update.availableVersion);
        m_update->setAccessibleName(m_update->text());
        m_update->setEnabled(!held && status.phase != ServiceStatus::Phase::starting);
    }
    // What the update does now, with its download's share when the size is known; else what a start
    // waits for.
    const std::optional<ServiceInstallationProgress> progress = services.runtimeUpdateProgress(shown.id);
    QString progressText;
    std::optional<int> percent;
    if (progress) {
        progressText = progress->message;
        if (const std::optional<QString> detail = progress->detail()) {
            progressText += QStringLiteral(" · ") + *detail;
        }
        if (const std::optional<double> fraction = progress->fraction()) {
            percent = static_cast<int>(*fraction * 100);
        }
    }
    // What a start waits for is said only while that start lasts; its end says how it went.
    if (const std::optional<QString> waiting = services.startWait(shown.id);
        progressText.isEmpty() && waiting && status.phase == ServiceStatus::Phase::starting) {
        progressText = *waiting;
    }
    m_progress->setText(progressText);
    m_progress->setProgress(percent);
    const auto migration = services.runtimeMigrations().find(shown.id);
    const bool showsMigration = migration != services.runtimeMigrations().end() &&
                                migration->second.phase != ServiceRuntimeMigrationState::Phase::complete;
    m_migration->setVisible(showsMigration);
    if (showsMigration) {
        m_migrationText->setText(migration->second.message());
        m_migrationSpinner->setVisible(migration->second.isPreparing());
        m_migrationSymbol->setVisible(migration->second.canRetry());
        m_cancelUpdate->setVisible(updating);
        m_retry->setVisible(!updating && migration->second.canRetry());
        m_retry->setEnabled(!held);
    }
}

void ServiceDetail::refreshLog()
{
    const std::optional<ServiceInstance> shown = instance();
    if (!shown) {
        return;
    }
    QString text = m_context.services->logs(*shown);
    if (text.isEmpty() || text == QLatin1String("No log output yet.")) {
        text = QStringLiteral("Output will appear when the service starts.");
    }
    if (m_output->toPlainText() != text) {
        m_output->setPlainText(text);
        m_output->verticalScrollBar()->setValue(m_output->verticalScrollBar()->maximum());
    }
}

void ServiceDetail::refreshVersion()
{
    if (const std::optional<ServiceInstance> shown = instance()) {
        m_context.runner->launch(this, m_context.services->refreshInstalledVersion(*shown));
    }
}

void ServiceDetail::confirmRemoval()
{
    const std::optional<ServiceInstance> shown = instance();
    if (!shown) {
        return;
    }
    const Confirmation question{
        .title = QStringLiteral("Remove ") + shown->name + QStringLiteral(" from KIV?"),
        .text = QStringLiteral("The service will stop. Its data folder is retained."),
        .confirm = QStringLiteral("Remove Service"),
        .destructive = true,
    };
    QPointer<OperationRunner> runner(m_context.runner);
    ServiceManager *services = m_context.services;
    const ServiceInstance asked = *shown;
    MessageBoxes::confirm(this, question, [runner, services, asked](bool confirmed) {
        if (runner && confirmed) {
            ServiceActions::remove(runner, services, asked);
        }
    });
}

void ServiceDetail::openSettings()
{
    if (const std::optional<ServiceInstance> shown = instance()) {
        auto *sheet = new ServiceSettingsSheet(m_context.services, *shown, this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    }
}

void ServiceDetail::openMigration()
{
    if (const std::optional<ServiceInstance> shown = instance()) {
        QPointer<AppViewState> viewState(m_context.viewState);
        // The new service becomes the selection, so the page shows it.
        auto *sheet = new ServiceMigrationView(
            m_context, *shown,
            [viewState](const ServiceInstance &created) {
                if (viewState) {
                    viewState->setSelectedServiceID(created.id);
                }
            },
            this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    }
}

void ServiceDetail::openTrash()
{
    if (const std::optional<ServiceInstance> shown = instance()) {
        auto *sheet = new ServiceTrashSheet(m_context.runner, m_context.services, *shown, this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    }
}

} // namespace kiv
