#include "app/views/services/ServiceMigrationView.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include "app/model/AppServiceMigration.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

namespace kiv {

namespace {

constexpr int fallbackPort = 20000;

// The steps handed to the runner, as coroutines with their inputs as parameters.

QCoro::Task<> installStep(ServiceManager *services, ServiceKind kind, QString version,
                          CancellationToken cancel)
{
    co_await services->install(kind, std::move(version), cancel);
    cancel.throwIfCancelled();
    if (const std::optional<QString> &error = services->lastError()) {
        throw KIVError(*error);
    }
}

} // namespace

ServiceMigrationView::ServiceMigrationView(const ServicesContext &context, ServiceInstance source,
                                           Completion completion, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_services(context.services)
    , m_migrations(context.serviceMigration)
    , m_source(std::move(source))
    , m_completion(std::move(completion))
{
    QVBoxLayout *layout =
        frameSheet(this, {.objectName = QStringLiteral("serviceMigrationSheet"),
                          .title = QStringLiteral("Migrate ") + title(m_source.kind),
                          .width = Spacing::serviceMigrationSheetWidth,
                          .inset = Spacing::serviceMigrationSheetInset,
                          .spacing = Spacing::serviceMigrationSheetSpacing,
                          .subtitle = QStringLiteral("Create an upgraded service and keep the original.")})
            .column;
    layout->addWidget(makeForm());
    layout->addWidget(
        wrappedText(QStringLiteral("KIV copies the stopped source, then uses the database's own export and "
                                   "restore tools. It verifies table inventories and leaves both services "
                                   "stopped. Your original data, connection details, and project "
                                   "configuration remain available for rollback."),
                    this));
    layout->addWidget(makeUpgradeReview());
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("migrationError"));
    layout->addWidget(m_error);
    m_progress = new BusyLine(this);
    layout->addWidget(m_progress);

    addButtonRows(layout);
    connectControls();
    follow();
}

/// The source, and the new service's version, name and port.
QWidget *ServiceMigrationView::makeForm()
{
    m_form = new QWidget(this);
    auto *form = new QFormLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(QStringLiteral("Source"), plainLabel(m_source.name, m_form));
    m_version = new QComboBox(m_form);
    m_version->setObjectName(QStringLiteral("destinationVersion"));
    m_version->setAccessibleName(QStringLiteral("Destination version"));
    for (const QString &version : versions(m_source.kind)) {
        m_version->addItem(version == QLatin1String("Default") ? QStringLiteral("Current release") : version,
                           version);
    }
    form->addRow(QStringLiteral("Destination version"), m_version);
    m_name = new QLineEdit(m_source.name + QStringLiteral(" upgraded"), m_form);
    m_name->setObjectName(QStringLiteral("migratedName"));
    m_name->setAccessibleName(QStringLiteral("New service name"));
    form->addRow(QStringLiteral("New service name"), m_name);
    m_port = new QSpinBox(m_form);
    m_port->setObjectName(QStringLiteral("migratedPort"));
    m_port->setAccessibleName(QStringLiteral("New port"));
    m_port->setRange(1, 65535);
    m_port->setGroupSeparatorShown(false);
    m_port->setValue(suggestedPort());
    form->addRow(QStringLiteral("New port"), m_port);
    return m_form;
}

/// The releases the migration goes between, and what it copies.
QWidget *ServiceMigrationView::makeUpgradeReview()
{
    m_upgrade = new QWidget(this);
    m_upgrade->setObjectName(QStringLiteral("migrationReview"));
    auto *upgrade = new QFormLayout(m_upgrade);
    upgrade->setContentsMargins(0, 0, 0, 0);
    m_releases = plainLabel(m_upgrade);
    m_releases->setObjectName(QStringLiteral("migrationReleases"));
    upgrade->addRow(QStringLiteral("Upgrade"), m_releases);
    auto *note = wrappedText(
        QStringLiteral("All application databases and supported account grants are copied. Missing "
                       "extension packages or incompatible account plugins stop the migration. The "
                       "destination uses its new engine's default server configuration. Logical "
                       "backups remain in KIV's private migration folder."),
        m_upgrade);
    note->setFont(TextStyles::caption(note->font()));
    TextStyles::makeSecondary(note);
    upgrade->addRow(note);
    return m_upgrade;
}

void ServiceMigrationView::addButtonRows(QVBoxLayout *layout)
{
    // The install buttons have a row of their own: beside the others they would not fit the sheet.
    auto *installs = new QHBoxLayout;
    auto *buttons = new QHBoxLayout;
    QHBoxLayout *row = installs;
    const auto button = [this, &row](const QString &name, const QString &text) {
        auto *made = new QPushButton(text, this);
        made->setObjectName(name);
        made->setAutoDefault(false);
        row->addWidget(made);
        return made;
    };
    m_installSource = button(QStringLiteral("installSourceVersion"), {});
    m_installDestination =
        button(QStringLiteral("installDestinationVersion"), QStringLiteral("Install Destination Version"));
    installs->addStretch(1);
    layout->addLayout(installs);
    row = buttons;
    buttons->addStretch(1);
    m_cancelButton = button(QStringLiteral("cancelMigration"), QStringLiteral("Cancel"));
    m_reviewButton = button(QStringLiteral("reviewMigration"), QStringLiteral("Review Migration"));
    m_back = button(QStringLiteral("migrationBack"), QStringLiteral("Back"));
    m_create = button(QStringLiteral("createMigratedService"), QStringLiteral("Create Migrated Service"));
    layout->addLayout(buttons);
}

void ServiceMigrationView::connectControls()
{
    connect(m_installSource, &QPushButton::clicked, this,
            [this] { install(m_services->requiredVersion(m_source)); });
    connect(m_installDestination, &QPushButton::clicked, this,
            [this] { install(m_version->currentData().toString()); });
    connect(m_cancelButton, &QPushButton::clicked, this, &ServiceMigrationView::reject);
    connect(m_reviewButton, &QPushButton::clicked, this,
            [this] { m_runner->launch(this, reviewMigration()); });
    connect(m_back, &QPushButton::clicked, this, [this] {
        m_review.reset();
        follow();
    });
    connect(m_create, &QPushButton::clicked, this, [this] { m_runner->launch(this, createMigrated()); });
    connect(m_version, &QComboBox::currentIndexChanged, this, &ServiceMigrationView::follow);
    connect(m_services, &ServiceManager::changed, this, &ServiceMigrationView::follow);
    connect(&m_migrations->migration(), &ServiceMigrationManager::changed, this,
            &ServiceMigrationView::follow);
}

ServiceMigrationView::~ServiceMigrationView()
{
    m_cancel.cancel();
}

int ServiceMigrationView::suggestedPort() const
{
    std::set<int> used;
    for (const ServiceInstance &instance : m_services->instances()) {
        for (const int port : instance.ports()) {
            used.insert(port);
        }
    }
    int candidate = m_source.port >= 65532 ? fallbackPort : m_source.port + 2;
    while (used.contains(candidate) || ServiceManager::portIsOpen(candidate)) {
        if (candidate >= 65534) {
            return fallbackPort;
        }
        ++candidate;
    }
    return candidate;
}

void ServiceMigrationView::follow()
{
    const ServiceManager &services = *m_services;
    const QString version = m_version->currentData().toString();
    // The programs are looked up on disk again only when an installation or the source changed.
    if (auto key = std::pair(ServiceReadKey::of(services, m_source.id), version); key != m_readKey) {
        m_readKey = std::move(key);
        m_destinationInstalled = services.executable(m_source.kind, version).has_value();
        m_sourceInstalled = services.executable(m_source).has_value();
    }
    const bool destinationInstalled = m_destinationInstalled;
    const bool sourceInstalled = m_sourceInstalled;
    m_form->setEnabled(!m_running && !m_review);
    m_upgrade->setVisible(m_review.has_value());
    if (m_review) {
        m_releases->setText(m_review->sourceRelease + QStringLiteral(" → ") + m_review->destinationRelease);
    }
    const QString &operation = m_migrations->migration().operation();
    m_progress->setText(
        m_running ? (operation.isEmpty() ? QStringLiteral("Checking database versions…") : operation)
                  : QString());
    m_installSource->setText(QStringLiteral("Install Source Version ") + services.requiredVersion(m_source));
    m_installSource->setVisible(!m_running && !sourceInstalled);
    m_installDestination->setVisible(!m_running && !destinationInstalled);
    m_cancelButton->setText(m_running ? QStringLiteral("Cancel Migration") : QStringLiteral("Cancel"));
    m_reviewButton->setVisible(!m_review);
    m_reviewButton->setEnabled(!m_running && destinationInstalled);
    m_back->setVisible(m_review.has_value());
    m_back->setEnabled(!m_running);
    m_create->setVisible(m_review.has_value());
    m_create->setEnabled(!m_running);
    adjustSize();
}

void ServiceMigrationView::reject()
{
    if (m_running) {
        m_cancel.cancel();
        return;
    }
    QDialog::reject();
}

CancellationToken ServiceMigrationView::beginStep()
{
    m_running = true;
    m_cancel = CancellationToken();
    follow();
    return m_cancel;
}

void ServiceMigrationView::finishStep(std::exception_ptr failure)
{
    m_running = false;
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
        m_error->setMessage(std::nullopt);
    } catch (const CancellationError &) {
        m_error->setMessage(QStringLiteral(
            "Migration cancelled. The original service is unchanged. Recovery data is retained."));
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
    }
    follow();
}

QCoro::Task<> ServiceMigrationView::run(RunStep step)
{
    const CancellationToken cancel = beginStep();
    QPointer<ServiceMigrationView> self(this);
    OperationRunner *runner = m_runner;
    std::exception_ptr failure;
    try {
        co_await runner->runOperation(std::move(step), cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        finishStep(failure);
    }
}

void ServiceMigrationView::install(QString version)
{
    ServiceManager *services = m_services;
    const ServiceKind kind = m_source.kind;
    m_runner->launch(this, run([services, kind, version](CancellationToken cancel) {
                         return installStep(services, kind, version, cancel);
                     }));
}

QCoro::Task<> ServiceMigrationView::reviewMigration()
{
    const CancellationToken cancel = beginStep();
    QPointer<ServiceMigrationView> self(this);
    AppServiceMigration *migrations = m_migrations;
    const ServiceInstance source = m_source;
    const QString version = m_version->currentData().toString();
    const QString name = m_name->text();
    const int port = m_port->value();
    std::optional<ServiceMigrationReview> review;
    std::exception_ptr failure;
    try {
        review = co_await migrations->review(source, version, name, port, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (review) {
        m_review = std::move(review);
    }
    finishStep(failure);
}

QCoro::Task<> ServiceMigrationView::createMigrated()
{
    if (!m_review) {
        co_return;
    }
    const CancellationToken cancel = beginStep();
    QPointer<ServiceMigrationView> self(this);
    AppServiceMigration *migrations = m_migrations;
    const ServiceMigrationReview review = *m_review;
    std::optional<ServiceInstance> created;
    std::exception_ptr failure;
    try {
        created = co_await migrations->migrate(review, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    finishStep(failure);
    if (!created) {
        co_return;
    }
    if (m_completion) {
        m_completion(*created);
    }
    accept();
}

} // namespace kiv
