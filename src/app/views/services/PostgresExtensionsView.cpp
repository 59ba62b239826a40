#include "app/views/services/PostgresExtensionsView.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ComboChoices.h"
#include "app/support/ErrorLine.h"
#include "app/support/MenuRefill.h"
#include "app/support/MessageBoxes.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/services/postgresextensions/PostgresExtensionManager.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

// The steps handed to the operation runner, as coroutines with their inputs as parameters.

QCoro::Task<> upgradeStep(ServiceManager *services, PostgresExtensionManager *manager,
                          ServiceInstance instance, QString database, CancellationToken cancel)
{
    co_await services->retryRuntimeMigration(instance, cancel);
    if (services->status(instance.id).isRunning()) {
        const auto migration = services->runtimeMigrations().find(instance.id);
        if (migration != services->runtimeMigrations().end() && migration->second.canRetry()) {
            throw KIVError(migration->second.text);
        }
        co_await manager->refresh(instance, std::move(database), std::move(cancel));
        co_return;
    }
    throw KIVError(services->lastError().value_or(
        QStringLiteral("PostgreSQL could not be upgraded. Its original data has been retained.")));
}

} // namespace

PostgresExtensionsView::PostgresExtensionsView(Ref<OperationRunner> runner, Ref<ServiceManager> services,
                                               ServiceInstance instance, QWidget *parent)
    : KIVCard(QStringLiteral("Database Extensions"), parent)
    , m_runner(runner)
    , m_services(services)
    , m_instance(std::move(instance))
    , m_manager(std::make_unique<PostgresExtensionManager>(services))
{
    setObjectName(QStringLiteral("postgresExtensions"));
    addWidget(makeDatabaseRow());
    for (const PostgresExtensionKind kind : allPostgresExtensionKinds()) {
        addWidget(makeExtensionRow(kind));
    }
    addWidget(makeMissing());

    m_busy = new BusyLine(this);
    m_busy->setObjectName(QStringLiteral("extensionsBusy"));
    connect(m_busy, &BusyLine::cancelRequested, this, [this] { m_changeCancel.cancel(); });
    addWidget(m_busy);
    addWidget(secondaryText(
        QStringLiteral("KIV includes matching extension binaries. Enabling an extension changes "
                       "only the selected database."),
        this, true));
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("extensionsError"));
    addWidget(m_error);

    connect(m_manager.get(), &PostgresExtensionManager::changed, this, &PostgresExtensionsView::follow);
    connect(services, &ServiceManager::changed, this, &PostgresExtensionsView::followRunning);
    followRunning();
}

/// The database whose extensions are shown, and the refresh button.
QWidget *PostgresExtensionsView::makeDatabaseRow()
{
    m_databaseRow = new QWidget(this);
    auto *databaseRow = new QHBoxLayout(m_databaseRow);
    databaseRow->setContentsMargins(0, 0, 0, 0);
    databaseRow->addWidget(plainLabel(QStringLiteral("Database"), m_databaseRow));
    m_databases = new QComboBox(m_databaseRow);
    m_databases->setObjectName(QStringLiteral("extensionDatabase"));
    m_databases->setAccessibleName(QStringLiteral("Database"));
    m_databases->setMaximumWidth(Spacing::postgresExtensionPickerWidth);
    m_databases->addItem(m_database);
    databaseRow->addWidget(m_databases, 1);
    databaseRow->addStretch(1);
    m_refresh = new QToolButton(m_databaseRow);
    m_refresh->setObjectName(QStringLiteral("refreshExtensions"));
    m_refresh->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    m_refresh->setToolTip(QStringLiteral("Refresh"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh"));
    databaseRow->addWidget(m_refresh);
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_runner->launch(this, refresh()); });
    connect(m_databases, &QComboBox::activated, this, [this] {
        if (m_databases->currentText() != m_database) {
            m_database = m_databases->currentText();
            m_runner->launch(this, refresh());
        }
    });
    return m_databaseRow;
}

QWidget *PostgresExtensionsView::makeExtensionRow(PostgresExtensionKind kind)
{
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("extension-") + extensionName(kind));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, Spacing::tightStep, 0, Spacing::tightStep);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::lineStep);
    texts->addWidget(plainLabel(kiv::title(kind), row));
    Row &shown = m_rows[kind];
    shown.status = secondaryText({}, row, true);
    shown.status->setObjectName(QStringLiteral("extensionStatus"));
    texts->addWidget(shown.status);
    layout->addLayout(texts, 1);
    shown.enable = new QPushButton(QStringLiteral("Enable…"), row);
    shown.enable->setObjectName(QStringLiteral("enableExtension"));
    shown.enable->setAccessibleName(QStringLiteral("Enable ") + kiv::title(kind));
    connect(shown.enable, &QPushButton::clicked, this, [this, kind] { confirmEnable(kind); });
    shown.actions = new QToolButton(row);
    shown.actions->setObjectName(QStringLiteral("extensionActions"));
    shown.actions->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
    shown.actions->setFixedSize(Spacing::menuButtonSize, Spacing::menuButtonSize);
    shown.actions->setAutoRaise(true);
    shown.actions->setPopupMode(QToolButton::InstantPopup);
    TextStyles::hideMenuIndicator(shown.actions);
    shown.actions->setAccessibleName(kiv::title(kind) + QStringLiteral(" Actions"));
    shown.actions->setMenu(new QMenu(shown.actions));
    layout->addWidget(shown.enable);
    layout->addWidget(shown.actions);
    return row;
}

/// Shown when the server's runtime does not include the extensions, with the upgrade that does.
QWidget *PostgresExtensionsView::makeMissing()
{
    m_missing = new QWidget(this);
    m_missing->setObjectName(QStringLiteral("extensionsMissing"));
    auto *missing = new QHBoxLayout(m_missing);
    missing->setContentsMargins(0, 0, 0, 0);
    missing->addWidget(
        secondaryText(QStringLiteral("Upgrade to a KIV runtime to use its included extensions."), m_missing,
                      true),
        1);
    m_upgrade = new QPushButton(m_missing);
    m_upgrade->setObjectName(QStringLiteral("upgradePostgresRuntime"));
    missing->addWidget(m_upgrade);
    connect(m_upgrade, &QPushButton::clicked, this, [this] {
        ServiceManager *services = m_services;
        PostgresExtensionManager *manager = m_manager.get();
        const ServiceInstance instance = m_instance;
        const QString database = m_database;
        m_runner->launch(this, perform([services, manager, instance, database](CancellationToken cancel) {
                             return upgradeStep(services, manager, instance, database, cancel);
                         }));
    });
    return m_missing;
}

PostgresExtensionsView::~PostgresExtensionsView()
{
    m_refreshCancel.cancel();
}

bool PostgresExtensionsView::running() const
{
    return m_services->status(m_instance.id).isRunning();
}

void PostgresExtensionsView::followRunning()
{
    const bool now = running();
    if (m_wasRunning != now) {
        m_wasRunning = now;
        // The inventory belongs to a running server: each start reads it again, a stop ends a read.
        m_refreshCancel.cancel();
        m_refreshCancel = CancellationToken();
        if (now) {
            m_runner->launch(this, refresh());
        }
    }
    follow();
}

void PostgresExtensionsView::follow()
{
    const bool isRunning = running();
    const bool busy = m_manager->isBusy();
    m_databaseRow->setVisible(isRunning);
    m_databases->setEnabled(!busy);
    m_refresh->setEnabled(!busy);
    const QStringList databases =
        m_manager->databases().isEmpty() ? QStringList{QStringLiteral("postgres")} : m_manager->databases();
    ComboChoices choices;
    for (const QString &database : databases) {
        choices.emplace_back(database, database);
    }
    setComboChoices(m_databases, choices, m_database);
    if (m_databases->currentText() != m_database) {
        m_databases->setCurrentText(m_database);
    }
    bool anyMissing = false;
    for (const PostgresExtensionKind kind : allPostgresExtensionKinds()) {
        Row &row = m_rows[kind];
        const bool files = m_manager->binariesAvailable(kind, m_instance);
        anyMissing = anyMissing || !files;
        std::optional<PostgresExtensionState> state;
        for (const PostgresExtensionState &candidate : m_manager->extensions()) {
            if (candidate.kind == kind) {
                state = candidate;
                break;
            }
        }
        QString status;
        if (isRunning && state && state->installedVersion) {
            status = QStringLiteral("Enabled · ") + *state->installedVersion;
        } else if (isRunning && state && state->availableVersion) {
            status = QStringLiteral("Available · ") + *state->availableVersion;
        } else if (files) {
            status = isRunning ? QStringLiteral("Included")
                               : QStringLiteral("Included · Start PostgreSQL to enable");
        } else {
            status = QStringLiteral("Included with the KIV runtime");
        }
        row.status->setText(status);
        const bool actionable = isRunning && state && state->availableVersion;
        const bool enabled = actionable && state->installedVersion;
        row.enable->setVisible(actionable && !enabled);
        row.enable->setEnabled(!busy);
        row.actions->setVisible(enabled);
        row.actions->setEnabled(!busy);
        if (enabled) {
            const std::optional<QString> update =
                state->updateAvailable() ? state->availableVersion : std::optional<QString>();
            refillMenu(row.actions->menu(), update.value_or(QString()), [this, kind, update](QMenu *menu) {
                if (update) {
                    QAction *updating = menu->addAction(QStringLiteral("Update to %1…").arg(*update));
                    connect(updating, &QAction::triggered, this, [this, kind] {
                        m_runner->launch(this, prepare(PostgresExtensionChange::update, kind));
                    });
                }
                QAction *remove = menu->addAction(QStringLiteral("Remove from Database…"));
                remove->setObjectName(QStringLiteral("removeExtension"));
                connect(remove, &QAction::triggered, this, [this, kind] {
                    m_runner->launch(this, prepare(PostgresExtensionChange::remove, kind));
                });
            });
        }
    }
    m_missing->setVisible(anyMissing);
    m_upgrade->setText(isRunning ? QStringLiteral("Upgrade && Restart") : QStringLiteral("Upgrade && Start"));
    const ServiceManager &services = *m_services;
    m_upgrade->setEnabled(!busy && !services.isMaintaining(m_instance) && !services.isStopping(m_instance));
    m_busy->setText(busy ? m_manager->operation() : QString());
    m_busy->setCancellable(m_changing);
}

QCoro::Task<> PostgresExtensionsView::refresh()
{
    QPointer<PostgresExtensionsView> self(this);
    OperationRunner *runner = m_runner;
    PostgresExtensionManager *manager = m_manager.get();
    const ServiceInstance instance = m_instance;
    const QString database = m_database;
    const CancellationToken cancel = m_refreshCancel;
    RunStep step = [manager, instance, database](CancellationToken token) {
        return manager->refresh(instance, database, std::move(token));
    };
    std::optional<QString> failure;
    try {
        co_await runner->runOperation(std::move(step), cancel);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    m_error->setMessage(failure);
}

void PostgresExtensionsView::confirmEnable(PostgresExtensionKind kind)
{
    const Confirmation question{
        .title = QStringLiteral("Enable %1 in %2?").arg(kiv::title(kind), m_database),
        .text =
            kind == PostgresExtensionKind::pgrouting
                ? QStringLiteral("pgRouting also enables its PostGIS dependency in this database. Existing "
                                 "tables and data are retained.")
                : QStringLiteral("This adds the extension's functions and types to the selected database. "
                                 "Existing tables and data are retained."),
        .confirm = QStringLiteral("Enable Extension"),
    };
    QPointer<PostgresExtensionsView> self(this);
    MessageBoxes::confirm(this, question, [self, kind](bool confirmed) {
        if (!self || !confirmed) {
            return;
        }
        PostgresExtensionManager *manager = self->m_manager.get();
        const ServiceInstance instance = self->m_instance;
        const QString database = self->m_database;
        self->m_runner->launch(self.data(),
                               self->perform([manager, kind, instance, database](CancellationToken cancel) {
                                   return manager->enable(kind, instance, database, std::move(cancel));
                               }));
    });
}

QCoro::Task<> PostgresExtensionsView::prepare(PostgresExtensionChange change, PostgresExtensionKind kind)
{
    QPointer<PostgresExtensionsView> self(this);
    OperationRunner *runner = m_runner;
    PostgresExtensionManager *manager = m_manager.get();
    const ServiceInstance instance = m_instance;
    const QString database = m_database;
    OperationRunner::TypedOperation<PostgresExtensionReview> step = [manager, change, kind, instance,
                                                                     database](CancellationToken cancel) {
        return manager->review(change, kind, instance, database, std::move(cancel));
    };
    std::optional<PostgresExtensionReview> review;
    std::optional<QString> failure;
    try {
        review = co_await runner->runOperation(std::move(step));
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_error->setMessage(failure);
    if (review) {
        confirmChange(*review);
    }
}

void PostgresExtensionsView::confirmChange(const PostgresExtensionReview &review)
{
    const bool removal = review.change == PostgresExtensionChange::remove;
    const Confirmation question{
        .title = (removal ? QStringLiteral("Remove %1 from %2?") : QStringLiteral("Update %1 in %2?"))
                     .arg(kiv::title(review.kind), review.database),
        .text =
            removal
                ? QStringLiteral("This removes the extension's functions and types only from %1. PostgreSQL "
                                 "refuses removal if user tables or another extension depend on it. No "
                                 "CASCADE deletion is used.")
                      .arg(review.database)
                : QStringLiteral("Update %1 to %2 in %3. PostgreSQL applies the package's migration scripts "
                                 "in a transaction. Other databases are unchanged.")
                      .arg(review.installedVersion,
                           review.targetVersion.value_or(QStringLiteral("the available version")),
                           review.database),
        .confirm = removal ? QStringLiteral("Remove Extension") : QStringLiteral("Update Extension"),
        .destructive = removal,
    };
    QPointer<PostgresExtensionsView> self(this);
    MessageBoxes::confirm(this, question, [self, review](bool confirmed) {
        if (!self || !confirmed) {
            return;
        }
        PostgresExtensionManager *manager = self->m_manager.get();
        self->m_runner->launch(self.data(), self->perform([manager, review](CancellationToken cancel) {
            return manager->apply(review, std::move(cancel));
        }));
    });
}

QCoro::Task<> PostgresExtensionsView::perform(RunStep step)
{
    // One change at a time; a request made meanwhile is dropped.
    if (m_changing) {
        co_return;
    }
    m_changing = true;
    m_changeCancel = CancellationToken();
    follow();
    QPointer<PostgresExtensionsView> self(this);
    OperationRunner *runner = m_runner;
    const QString name = m_instance.name;
    std::optional<QString> failure;
    try {
        co_await runner->runOperation(std::move(step), m_changeCancel);
        runner->record(QStringLiteral("Updated PostgreSQL extensions for ") + name, false);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_changing = false;
    m_error->setMessage(failure);
    follow();
}

} // namespace kiv
