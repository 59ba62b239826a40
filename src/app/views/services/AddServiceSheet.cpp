#include "app/views/services/AddServiceSheet.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/ComboChoices.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/services/ServiceInstallationStatus.h"
#include "app/views/services/ServicePresentation.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr auto portCheckDelay = std::chrono::milliseconds(150);

QString versionTitle(ServiceKind kind, const QString &version)
{
    if (version == QLatin1String("Default")) {
        return kind == ServiceKind::mysql ? QStringLiteral("Current (LTS)") : QStringLiteral("Current");
    }
    return version;
}

QString secondPortTitle(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mailpit:
        return QStringLiteral("SMTP port");
    case ServiceKind::typesense:
        return QStringLiteral("Peering port");
    default:
        return QStringLiteral("Console port");
    }
}

bool offersExistingServer(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql;
}

/// The first of `wanted` that is taken: reserved by a KIV service, or answered on 127.0.0.1.
/// Blocking: runs on a pool thread.
std::optional<int> firstTakenPort(const std::vector<int> &wanted, const std::set<int> &reserved)
{
    for (const int port : wanted) {
        if (reserved.contains(port) || (port >= 1024 && port <= 65535 && ServiceManager::portIsOpen(port))) {
            return port;
        }
    }
    return std::nullopt;
}

} // namespace

AddServiceSheet::AddServiceSheet(Context context, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_viewState(context.viewState)
    , m_services(context.services)
    , m_externalDatabases(context.externalDatabases)
    , m_makeConnectSheet(std::move(context.makeConnectSheet))
    , m_portDelay(new QTimer(this))
{
    QVBoxLayout *layout =
        frameSheet(this, {.objectName = QStringLiteral("addServiceSheet"),
                          .title = QStringLiteral("Add Service"),
                          .width = Spacing::addServiceSheetWidth,
                          .inset = Spacing::addServiceSheetInset,
                          .spacing = Spacing::addServiceSheetSpacing,
                          .subtitle = QStringLiteral("A separate instance, with its own data and port.")})
            .column;

    layout->addWidget(makeForm());
    layout->addWidget(makeConflict());
    m_status = new ServiceInstallationStatus(m_services, QStringLiteral("Preparing service…"), {}, this);
    layout->addWidget(m_status);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("addServiceError"));
    layout->addWidget(m_error);
    layout->addWidget(makeButtons());
    connectControls();

    kindChanged();
    // The version choices come from the catalogue, which the unforced check refreshes when due.
    m_runner->launch(this, refreshCatalogue());
}

/// The service's kind, name, version, ports and start choice.
QWidget *AddServiceSheet::makeForm()
{
    m_form = new QWidget(this);
    auto *form = new QFormLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    m_kind = new QComboBox(m_form);
    m_kind->setObjectName(QStringLiteral("serviceKind"));
    m_kind->setAccessibleName(QStringLiteral("Service"));
    for (const ServiceKind kind : allServiceKinds()) {
        m_kind->addItem(Symbols::icon(symbol(kind)), title(kind), rawValue(kind));
    }
    m_kind->setCurrentIndex(m_kind->findData(rawValue(ServiceKind::redis)));
    form->addRow(QStringLiteral("Service"), m_kind);
    m_name = new QLineEdit(m_form);
    m_name->setObjectName(QStringLiteral("serviceName"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    form->addRow(QStringLiteral("Name"), m_name);
    m_version = new QComboBox(m_form);
    m_version->setObjectName(QStringLiteral("serviceVersion"));
    m_version->setAccessibleName(QStringLiteral("Version"));
    form->addRow(QStringLiteral("Version"), m_version);
    m_port = new QSpinBox(m_form);
    m_port->setObjectName(QStringLiteral("servicePort"));
    m_port->setAccessibleName(QStringLiteral("Port"));
    m_port->setRange(1, 65535);
    m_port->setGroupSeparatorShown(false);
    form->addRow(QStringLiteral("Port"), m_port);
    m_secondPortTitle = plainLabel(m_form);
    m_secondPort = plainLabel(m_form);
    m_secondPort->setObjectName(QStringLiteral("serviceSecondPort"));
    form->addRow(m_secondPortTitle, m_secondPort);
    m_autoStart = new QCheckBox(QStringLiteral("Start when KIV opens"), m_form);
    m_autoStart->setObjectName(QStringLiteral("serviceAutoStart"));
    m_autoStart->setChecked(true);
    form->addRow(m_autoStart);
    m_explanation = secondaryText(QString(), m_form, true);
    m_explanation->setObjectName(QStringLiteral("serviceExplanation"));
    form->addRow(m_explanation);
    return m_form;
}

/// Shown when the chosen port is taken: the server holding it, and the ways out.
QWidget *AddServiceSheet::makeConflict()
{
    m_conflict = new QWidget(this);
    m_conflict->setObjectName(QStringLiteral("portConflict"));
    auto *conflict = new QVBoxLayout(m_conflict);
    conflict->setContentsMargins(0, 0, 0, 0);
    conflict->setSpacing(Spacing::relatedStep);
    m_conflictTitle = plainLabel(m_conflict);
    m_conflictTitle->setObjectName(QStringLiteral("portConflictTitle"));
    auto *advice = secondaryLine(
        QStringLiteral("Keep the existing server, or give the new service a different port."), m_conflict);
    auto *conflictButtons = new QHBoxLayout;
    m_showExisting = new QPushButton(QStringLiteral("Show Existing Service"), m_conflict);
    m_showExisting->setObjectName(QStringLiteral("showExistingService"));
    m_useExisting = new QPushButton(QStringLiteral("Use Existing Server…"), m_conflict);
    m_useExisting->setObjectName(QStringLiteral("useExistingServer"));
    auto *choose = new QPushButton(QStringLiteral("Choose Available Port"), m_conflict);
    choose->setObjectName(QStringLiteral("chooseAvailablePort"));
    for (QPushButton *button : {m_showExisting, m_useExisting, choose}) {
        button->setAutoDefault(false);
        conflictButtons->addWidget(button);
    }
    conflictButtons->addStretch(1);
    conflict->addWidget(m_conflictTitle);
    conflict->addWidget(advice);
    conflict->addLayout(conflictButtons);
    connect(choose, &QPushButton::clicked, this,
            [this] { m_port->setValue(m_services->suggestedPort(kind())); });
    return m_conflict;
}

QDialogButtonBox *AddServiceSheet::makeButtons()
{
    auto *buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelAddService"));
    // While an add runs Cancel is the only enabled button and takes the focus; it must not keep
    // Return from "Add & Start" once the add has failed.
    m_cancel->setAutoDefault(false);
    // "&&" shows one ampersand: a single one would mark the next letter as the button's mnemonic.
    m_addButton = buttons->addButton(QStringLiteral("Add && Start"), QDialogButtonBox::AcceptRole);
    m_addButton->setObjectName(QStringLiteral("addAndStartService"));
    m_addButton->setDefault(true);
    return buttons;
}

void AddServiceSheet::connectControls()
{
    connect(m_kind, &QComboBox::currentIndexChanged, this, &AddServiceSheet::kindChanged);
    connect(m_port, &QSpinBox::valueChanged, this, &AddServiceSheet::followRequest);
    connect(m_version, &QComboBox::currentIndexChanged, this, &AddServiceSheet::followState);
    connect(m_cancel, &QPushButton::clicked, this, &AddServiceSheet::reject);
    connect(m_addButton, &QPushButton::clicked, this, [this] { m_runner->launch(this, add()); });
    connect(m_showExisting, &QPushButton::clicked, this, [this] {
        for (const ServiceInstance &instance : m_services->instances()) {
            const std::vector<int> used = instance.ports();
            if (m_conflictingPort && std::find(used.begin(), used.end(), *m_conflictingPort) != used.end()) {
                m_viewState->setSelectedServiceID(instance.id);
                m_viewState->setSelection(Destination::services);
                QDialog::reject();
                return;
            }
        }
    });
    connect(m_useExisting, &QPushButton::clicked, this, &AddServiceSheet::useExistingServer);
    connect(m_services, &ServiceManager::changed, this, &AddServiceSheet::followRequest);
    m_portDelay->setSingleShot(true);
    m_portDelay->setInterval(portCheckDelay);
    connect(m_portDelay, &QTimer::timeout, this, [this] { m_runner->launch(this, checkPort()); });
}

ServiceKind AddServiceSheet::kind() const
{
    return serviceKindFromRawValue(m_kind->currentData().toString()).value_or(ServiceKind::redis);
}

std::set<int> AddServiceSheet::reservedPorts() const
{
    std::set<int> reserved;
    for (const ServiceInstance &instance : m_services->instances()) {
        for (const int port : instance.ports()) {
            reserved.insert(port);
        }
    }
    return reserved;
}

QString AddServiceSheet::portCheckID() const
{
    QStringList reserved;
    for (const int port : reservedPorts()) {
        reserved << QString::number(port);
    }
    return rawValue(kind()) + QLatin1Char(':') + QString::number(m_port->value()) + QStringLiteral(":[") +
           reserved.join(QStringLiteral(", ")) + QLatin1Char(']');
}

void AddServiceSheet::kindChanged()
{
    const ServiceKind chosen = kind();
    m_name->setPlaceholderText(title(chosen));
    // Another kind starts again from its current version.
    m_version->clear();
    refillVersions();
    m_port->setValue(defaultPort(chosen));
    followRequest();
}

void AddServiceSheet::refillVersions()
{
    const ServiceKind chosen = kind();
    ComboChoices choices;
    for (const QString &version : m_services->availableVersions(chosen)) {
        choices.emplace_back(versionTitle(chosen, version), version);
    }
    setComboChoices(m_version, choices, QStringLiteral("Default"));
}

QCoro::Task<> AddServiceSheet::refreshCatalogue()
{
    QPointer<AddServiceSheet> self(this);
    ServiceManager *services = m_services;
    QCoro::Task<> checking = services->checkForRuntimeUpdates(false);
    co_await std::move(checking);
    if (!self) {
        co_return;
    }
    refillVersions();
    followState();
    if (const std::optional<QString> &error = services->runtimeUpdateCheckError()) {
        m_error->setMessage(ServicePresentation::updateCheckFailure(*error));
    }
}

void AddServiceSheet::followRequest()
{
    const ServiceKind chosen = kind();
    const bool twoPorts = usesSecondPort(chosen);
    m_secondPortTitle->setVisible(twoPorts);
    m_secondPort->setVisible(twoPorts);
    if (twoPorts) {
        m_secondPortTitle->setText(secondPortTitle(chosen));
        m_secondPort->setText(QString::number(ports(chosen, m_port->value()).back()));
    }
    const QString id = portCheckID();
    if (id != m_portCheckID) {
        m_portCheckID = id;
        m_checkingPort = true;
        // The conflict was the earlier port's: kept, it would hold Add & Start back from the press
        // right after the edit, which waits for the new port's check instead.
        m_conflictingPort.reset();
        m_portDelay->start();
    }
    followState();
}

QCoro::Task<> AddServiceSheet::checkPort()
{
    const QString id = m_portCheckID;
    QPointer<AddServiceSheet> self(this);
    const std::vector<int> wanted = ports(kind(), m_port->value());
    const std::set<int> reserved = reservedPorts();
    // Named before the await: a closure made inside the awaited expression would be destroyed twice.
    auto probe = [wanted, reserved] { return firstTakenPort(wanted, reserved); };
    const std::optional<int> taken = co_await runInBackground(std::move(probe));
    if (!self || m_portCheckID != id) {
        co_return;
    }
    m_conflictingPort = taken;
    m_checkingPort = false;
    m_portCheckedOnce = true;
    followState();
}

void AddServiceSheet::followState()
{
    ServiceManager &services = *m_services;
    const ServiceKind chosen = kind();
    const QString version = m_version->currentData().toString();
    m_explanation->setText(
        services.executable(chosen, version)
            ? QStringLiteral("%1 is already installed. KIV will start a separate instance with "
                             "its own data folder.")
                  .arg(title(chosen))
            : QStringLiteral("KIV downloads, installs, and starts %1 with its own data folder.")
                  .arg(title(chosen)));
    m_form->setEnabled(!m_adding);
    m_conflict->setVisible(m_conflictingPort && !m_adding);
    if (m_conflictingPort) {
        m_conflictTitle->setText(QStringLiteral("Port %1 is already in use").arg(*m_conflictingPort));
        const std::set<int> reserved = reservedPorts();
        const bool ours = reserved.contains(*m_conflictingPort);
        m_showExisting->setVisible(ours);
        m_useExisting->setVisible(!ours && offersExistingServer(chosen));
    }
    m_status->setVisible(m_adding);
    m_cancel->setText(m_cancelling ? QStringLiteral("Cancelling…") : QStringLiteral("Cancel"));
    m_cancel->setEnabled(!m_cancelling);
    m_addButton->setText(m_adding ? QStringLiteral("Adding Service…") : QStringLiteral("Add && Start"));
    m_addButton->setAccessibleName(m_adding ? QStringLiteral("Adding Service…")
                                            : QStringLiteral("Add & Start"));
    const int port = m_port->value();
    // Not held while a port just edited is checked: the press right after the edit is the one
    // the user means, and it waits for that check.
    m_addButton->setEnabled(!m_adding && !m_addWaitingForCheck && !services.isBusy() &&
                            (m_portCheckedOnce || !m_checkingPort) && !m_conflictingPort && port >= 1024 &&
                            port <= 65534);
    adjustSize();
}

void AddServiceSheet::reject()
{
    if (m_adding) {
        m_cancelling = true;
        m_addCancel.cancel();
        followState();
        return;
    }
    QDialog::reject();
}

QCoro::Task<> AddServiceSheet::add()
{
    if (!m_addButton->isEnabled()) {
        co_return;
    }
    QPointer<AddServiceSheet> self(this);
    if (m_checkingPort) {
        m_addWaitingForCheck = true;
        m_portDelay->stop(); // checked now rather than after the typing pause
        followState();
        QCoro::Task<> checking = checkPort();
        co_await std::move(checking);
        if (!self) {
            co_return;
        }
        m_addWaitingForCheck = false;
        followState();
        // A taken port shows its conflict instead; a port edited meanwhile is checked again.
        if (m_checkingPort || !m_addButton->isEnabled()) {
            co_return;
        }
    }
    m_error->setMessage(std::nullopt);
    m_adding = true;
    m_addCancel = CancellationToken();
    followState();
    // The view state and the runner outlive the registry, so its guard covers them too.
    QPointer<ServiceManager> services(m_services);
    OperationRunner *runner = m_runner;
    AppViewState *viewState = m_viewState;
    const ServiceKind chosen = kind();
    const QString name = m_name->text();
    const int port = m_port->value();
    const QString version = m_version->currentData().toString();
    const bool autoStart = m_autoStart->isChecked();
    const CancellationToken cancel = m_addCancel;
    std::optional<ServiceInstance> created;
    std::optional<QString> failure;
    try {
        created = co_await services->add(chosen, name, port, version, autoStart, std::nullopt, cancel);
    } catch (const CancellationError &) {
    } catch (...) {
        if (!cancel.isCancelled()) {
            failure = errorReply(std::current_exception()).sentence;
        }
    }
    if (created && services) {
        viewState->setSelectedServiceID(created->id);
        viewState->setSelection(Destination::services);
        if (self) {
            m_status->setFallbackMessage(QStringLiteral("Starting %1…").arg(created->name));
        }
        // The sheet's Cancel reaches the start too: a server that never answers can be given up.
        QCoro::Task<> starting = services->startProcess(*created, false, std::nullopt, cancel);
        co_await std::move(starting);
        if (services && !cancel.isCancelled()) {
            const ServiceStatus status = services->status(created->id);
            if (const std::optional<QString> error = status.error()) {
                // The banner takes the sentence; the server's last log lines stay in the detail
                // pane, behind its "Details".
                runner->setError(error->section(QLatin1Char('\n'), 0, 0).trimmed());
            } else if (status.isRunning()) {
                runner->record(QStringLiteral("Added and started ") + created->name, false);
            }
        }
    }
    if (!self) {
        co_return;
    }
    m_adding = false;
    m_cancelling = false;
    m_status->setFallbackMessage(QStringLiteral("Preparing service…"));
    if (failure) {
        // The form keeps what was typed, so the add can be corrected and tried again.
        m_error->setMessage(failure);
        followState();
        co_return;
    }
    QDialog::accept();
}

void AddServiceSheet::useExistingServer()
{
    const ServiceKind chosen = kind();
    const int port = m_port->value();
    for (const ExternalDatabaseConnection &connection : m_externalDatabases->connections()) {
        if (connection.kind == chosen && connection.port == port && !connection.socketPath) {
            m_viewState->setSelectedServiceID(connection.id);
            m_viewState->setSelection(Destination::services);
            QDialog::reject();
            return;
        }
    }
    // Connecting a server KIV does not manage is the connect-database wizard's work, which starts
    // from the name, kind and port typed here. This sheet stays below it: cancelling the wizard
    // comes back to everything typed, finishing it closes both.
    const QString typed = m_name->text().trimmed();
    ExternalDatabaseConnection initial = ExternalDatabaseConnection::make(
        QUuid::createUuid(), typed.isEmpty() ? title(chosen) : typed, chosen, QStringLiteral("127.0.0.1"),
        port, std::nullopt, std::nullopt, std::nullopt, QStringLiteral("Other"));
    QPointer<AddServiceSheet> self(this);
    QDialog *wizard = m_makeConnectSheet(
        std::move(initial),
        [self] {
            if (self) {
                self->QDialog::accept();
            }
        },
        this);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->open();
}

} // namespace kiv
