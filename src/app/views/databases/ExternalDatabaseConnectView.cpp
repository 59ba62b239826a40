#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "app/views/databases/ExternalDatabaseBatchStep.h"
#include "app/views/databases/ExternalDatabaseCopyView.h"
#include "app/views/databases/ExternalDatabaseCredentialsStep.h"
#include "app/views/databases/ExternalDatabaseDiscoveryStep.h"
#include "app/views/databases/ExternalDatabaseHandoffStep.h"
#include "app/views/databases/ExternalDatabaseManagementStep.h"
#include "app/views/databases/ExternalDatabaseServerRead.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// A thin bar beside the queue position, lower than the text it follows.
constexpr int queueBarHeight = 6;

} // namespace

ExternalDatabaseConnectView::ExternalDatabaseConnectView(DatabaseSheetContext context, Inputs inputs,
                                                         QWidget *parent)
    : QDialog(parent)
    , m_context(std::move(context))
    , m_inputs(std::move(inputs))
{
    // The title and the heading follow the wizard's step; the step's tables may want more room.
    const SheetFrame frame = frameSheet(this, {.objectName = QStringLiteral("connectDatabaseSheet"),
                                               .width = Spacing::databaseConnectSheetWidth,
                                               .inset = Spacing::databaseConnectSheetInset,
                                               .spacing = Spacing::sectionStep,
                                               .subtitle = QString(),
                                               .resizable = true});
    setMinimumHeight(Spacing::databaseConnectSheetHeight);
    resize(Spacing::databaseConnectSheetWidth, Spacing::databaseConnectSheetHeight);
    QVBoxLayout *layout = frame.column;
    m_heading = qobject_cast<PageHeading *>(frame.header);
    m_heading->setObjectName(QStringLiteral("wizardHeading"));

    m_queueRow = new QWidget(this);
    auto *queue = new QHBoxLayout(m_queueRow);
    queue->setContentsMargins(0, 0, 0, 0);
    m_queueText = secondaryText(QString(), m_queueRow, true);
    m_queueText->setObjectName(QStringLiteral("queuePosition"));
    m_queueBar = new QProgressBar(m_queueRow);
    m_queueBar->setObjectName(QStringLiteral("queueBar"));
    m_queueBar->setTextVisible(false);
    m_queueBar->setMaximumHeight(queueBarHeight);
    queue->addWidget(m_queueText);
    queue->addWidget(m_queueBar, 1);
    layout->addWidget(m_queueRow);

    m_read = new ExternalDatabaseServerRead(m_context, m_operation, this);
    connectRead();
    m_steps = new QStackedWidget(this);
    m_discovery = new ExternalDatabaseDiscoveryStep(m_context, m_inputs.offeredCandidates, this);
    connect(m_discovery, &ExternalDatabaseDiscoveryStep::changed, this, &ExternalDatabaseConnectView::follow);
    connect(m_discovery, &ExternalDatabaseDiscoveryStep::scanned, this,
            [this](const std::optional<QString> &failure) {
                m_error = failure;
                follow();
            });
    m_management = new ExternalDatabaseManagementStep(this);
    connect(m_management, &ExternalDatabaseManagementStep::changed, this,
            &ExternalDatabaseConnectView::follow);
    m_handoff = new ExternalDatabaseHandoffStep(m_context, m_operation, this);
    connect(m_handoff, &ExternalDatabaseHandoffStep::changed, this, &ExternalDatabaseConnectView::follow);
    connect(m_handoff, &ExternalDatabaseHandoffStep::serversRefreshed, this,
            [this](const std::vector<ExternalDatabaseConnection> &servers) {
                if (!m_queue.empty()) {
                    m_queue = servers;
                }
            });
    connect(m_handoff, &ExternalDatabaseHandoffStep::handedOff, this,
            [this](const std::optional<ExternalDatabaseConnection> &first) {
                if (first) {
                    load(*first);
                }
                m_writersPaused = true;
                m_showingHandoff = false;
                follow();
            });
    m_credentials = new ExternalDatabaseCredentialsStep(this);
    connect(m_credentials, &ExternalDatabaseCredentialsStep::edited, this,
            &ExternalDatabaseConnectView::formChanged);
    m_batch = new ExternalDatabaseBatchStep(m_context, m_operation, this);
    connect(m_batch, &ExternalDatabaseBatchStep::changed, this, &ExternalDatabaseConnectView::follow);
    connect(m_batch, &ExternalDatabaseBatchStep::reviewAgainRequested, this,
            [this](const QUuid &id, const ExternalDatabaseConnection &original) {
                m_replacingImportID = id;
                m_reviewingBatch = false;
                load(original);
            });
    connect(m_batch, &ExternalDatabaseBatchStep::showServiceRequested, this, [this](const QUuid &serviceID) {
        m_context.viewState->setSelectedServiceID(serviceID);
        m_context.viewState->setSelection(Destination::services);
        if (m_inputs.onFinish) {
            m_inputs.onFinish();
        }
        accept();
    });
    for (QWidget *step : {static_cast<QWidget *>(m_discovery), static_cast<QWidget *>(m_management),
                          static_cast<QWidget *>(m_handoff), static_cast<QWidget *>(m_credentials),
                          static_cast<QWidget *>(m_batch)}) {
        m_steps->addWidget(step);
    }
    layout->addWidget(m_steps, 1);

    m_installing = new BusyLine(this);
    m_installing->setObjectName(QStringLiteral("installingClient"));
    layout->addWidget(m_installing);
    m_errorBox = new ErrorLine(this);
    m_errorBox->setObjectName(QStringLiteral("wizardError"));
    layout->addWidget(m_errorBox);
    layout->addWidget(DatabaseViewParts::divider(this));
    makeFooter(layout);

    connect(m_context.services, &ServiceManager::changed, this, &ExternalDatabaseConnectView::follow);
    connect(m_context.services, &ServiceManager::installationProgressed, this,
            &ExternalDatabaseConnectView::follow);
    connect(m_context.connections, &ExternalDatabaseManager::connectionsChanged, this,
            &ExternalDatabaseConnectView::follow);
    connect(this, &QDialog::finished, this, &ExternalDatabaseConnectView::cleanUp);
    follow();
    m_context.runner->launch(this, appear());
}

ExternalDatabaseConnectView::~ExternalDatabaseConnectView()
{
    cleanUp();
}

// Derived values.

bool ExternalDatabaseConnectView::editing() const
{
    if (m_inputs.forceAdoption || !m_inputs.initial) {
        return false;
    }
    const auto &saved = m_context.connections->connections();
    return std::any_of(saved.begin(), saved.end(), [this](const ExternalDatabaseConnection &connection) {
        return connection.id == m_inputs.initial->id;
    });
}

QString ExternalDatabaseConnectView::heading() const
{
    if (m_choosing) {
        return m_inputs.offeredCandidates ? QStringLiteral("Existing Databases Found")
                                          : QStringLiteral("Bring Your Databases");
    }
    if (m_selectingManagement) {
        return QStringLiteral("Choose How to Use These Servers");
    }
    if (m_showingHandoff) {
        return m_handoff->isCompatible() ? QStringLiteral("Stop Your Existing Servers")
                                         : QStringLiteral("Check Existing Servers");
    }
    if (m_reviewingBatch) {
        if (m_batch->hasRun()) {
            return QStringLiteral("Database Import");
        }
        return m_management->managesInKIV() ? QStringLiteral("Ready to Import")
                                            : QStringLiteral("Connections Ready");
    }
    return m_credentials->connection().name;
}

QString ExternalDatabaseConnectView::subtitle() const
{
    if (m_choosing) {
        return QStringLiteral("Select the servers you want to bring into KIV. You can include all of them.");
    }
    if (m_selectingManagement) {
        return QStringLiteral("Choose who will start, stop, and manage your databases.");
    }
    if (m_showingHandoff) {
        return m_handoff->isCompatible()
                   ? QStringLiteral("KIV will keep each server’s current port when you switch.")
                   : QStringLiteral("Check installation compatibility before stopping your servers.");
    }
    if (m_reviewingBatch) {
        if (!m_management->managesInKIV()) {
            return QStringLiteral("Your saved connections are available in Services.");
        }
        if (m_operation.isRunning()) {
            return QStringLiteral("Importing servers one at a time. You can follow each result below.");
        }
        if (m_batch->hasRun()) {
            return QString::number(m_batch->finishedImports()) + QStringLiteral(" of ") +
                   QString::number(m_batch->importCount()) + QStringLiteral(" servers imported into KIV.");
        }
        return QString::number(m_batch->importCount()) +
               (m_batch->importCount() == 1 ? QStringLiteral(" server") : QStringLiteral(" servers")) +
               QStringLiteral(" selected. Review the destinations, then import everything together.");
    }
    return m_management->managesInKIV()
               ? QStringLiteral("Choose the databases to import. KIV will run its own independent service.")
               : QStringLiteral("Save access to this server. Its current app will continue to manage it.");
}

ExternalDatabaseConnection ExternalDatabaseConnectView::enteredConnection() const
{
    return m_credentials->entered();
}

std::vector<ExternalDatabaseConnection> ExternalDatabaseConnectView::handoffSources() const
{
    return m_queue.empty() ? std::vector<ExternalDatabaseConnection>{enteredConnection()} : m_queue;
}

// Presenting the state.

void ExternalDatabaseConnectView::follow()
{
    if (!m_main) {
        return; // still building
    }
    // An import adds a service to a list that could not be read: it would be refused only at its
    // end, after the user stopped their server for it.
    m_management->setImportRefusal(m_context.services->registryFailure());
    setWindowTitle(heading());
    setAccessibleName(heading());
    m_heading->setTitle(heading());
    m_heading->setSubtitle(subtitle());
    const bool credentialsStep =
        !m_choosing && !m_selectingManagement && !m_showingHandoff && !m_reviewingBatch;
    QWidget *step = m_choosing              ? m_discovery
                    : m_selectingManagement ? m_management
                    : m_showingHandoff      ? static_cast<QWidget *>(m_handoff)
                    : m_reviewingBatch      ? static_cast<QWidget *>(m_batch)
                                            : static_cast<QWidget *>(m_credentials);
    m_steps->setCurrentWidget(step);
    const bool showQueue = credentialsStep && !m_replacingImportID && m_queue.size() >= 2;
    m_queueRow->setVisible(showQueue);
    if (showQueue) {
        m_queueText->setText(QStringLiteral("Server ") + QString::number(m_queueIndex + 1) +
                             QStringLiteral(" of ") + QString::number(m_queue.size()));
        m_queueBar->setRange(0, static_cast<int>(m_queue.size()));
        // The server at hand counts as begun, so the first of two shows half the bar, in either
        // palette, rather than an empty groove.
        m_queueBar->setValue(static_cast<int>(m_queueIndex) + 1);
    }
    if (m_choosing) {
        m_discovery->render();
    } else if (m_selectingManagement) {
        m_management->render(m_queue.size());
    } else if (m_showingHandoff) {
        m_handoff->render(handoffSources());
    } else if (m_reviewingBatch) {
        m_batch->render(m_management->managesInKIV());
    } else {
        m_credentials->render(!m_management->managesInKIV() || editing(), m_read->probe(),
                              !m_operation.isRunning());
    }

    const ServiceManager &services = *m_context.services;
    std::optional<int> percent;
    if (const auto &download = services.installationProgress()) {
        if (const std::optional<double> fraction = download->fraction()) {
            percent = static_cast<int>(*fraction * 100);
        }
    }
    m_installing->setText(
        m_read->isInstallingClient()
            ? (services.operation().isEmpty() ? QStringLiteral("Installing tools…") : services.operation())
            : QString());
    m_installing->setProgress(percent);
    m_errorBox->setMessage(m_error);
    renderFooter();
}

QCoro::Task<> ExternalDatabaseConnectView::appear()
{
    QPointer<ExternalDatabaseConnectView> self(this);
    if (!m_inputs.initial) {
        co_await m_discovery->discover();
        co_return;
    }
    ExternalDatabaseConnection start = *m_inputs.initial;
    if (m_inputs.forceAdoption && !start.recoverySource) {
        m_discovery->setDiscovering(true);
        const std::vector<ExternalDatabaseConnection> found = co_await ExternalDatabaseDiscovery::discover(
            {}, {}, ExternalDatabaseDiscovery::Places::standard(m_context.root.path()));
        if (!self) {
            co_return;
        }
        const QString fingerprint = ExternalDatabaseAdoptionStore::fingerprint(start);
        for (const ExternalDatabaseConnection &server : found) {
            if (server.kind == start.kind &&
                ExternalDatabaseAdoptionStore::fingerprint(server) == fingerprint) {
                start.recoverySource = server.recoverySource;
                if (server.versionHint) {
                    start.versionHint = server.versionHint;
                }
                start.owner = server.owner;
                break;
            }
        }
        m_discovery->setDiscovering(false);
    }
    load(start);
    m_choosing = false;
    m_selectingManagement = !editing();
    follow();
}

void ExternalDatabaseConnectView::load(const ExternalDatabaseConnection &connection)
{
    m_credentials->load(connection);
    m_error.reset();
    // Started before the form is invalidated: a password of the current session is read at once.
    m_context.runner->launch(this, loadPassword(connection));
    // Loading counts as an edit of the form: whatever was derived from the last input goes.
    invalidate();
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::loadPassword(ExternalDatabaseConnection connection)
{
    QPointer<ExternalDatabaseConnectView> self(this);
    std::optional<QString> password;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::optional<QString>> reading = m_context.connections->password(connection);
        password = co_await std::move(reading);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self || m_credentials->connection().id != connection.id || !m_credentials->password().isEmpty()) {
        co_return;
    }
    if (failure) {
        m_error = failure;
    } else {
        m_credentials->setPassword(password.value_or(QString()));
    }
    follow();
}

void ExternalDatabaseConnectView::invalidate()
{
    m_operation.abandon();
    m_read->forget();
    m_error.reset();
    m_context.connections->clearSession(enteredConnection().id);
}

void ExternalDatabaseConnectView::cleanUp()
{
    if (m_cleanedUp) {
        return;
    }
    m_cleanedUp = true;
    m_read->cleanUp(m_batch->sources());
    if (!m_saved) {
        m_context.connections->clearSession(enteredConnection().id);
    }
}

void ExternalDatabaseConnectView::advance()
{
    m_read->handOver(); // a prepared import owns the snapshot now, or it was released before
    m_error.reset();
    m_credentials->setPassword(QString());
    if (m_replacingImportID) {
        m_replacingImportID.reset();
        m_reviewingBatch = true;
    } else if (m_queueIndex + 1 >= m_queue.size()) {
        m_reviewingBatch = true;
    } else {
        ++m_queueIndex;
        load(m_queue[m_queueIndex]);
    }
    follow();
}

void ExternalDatabaseConnectView::finish()
{
    if (const std::optional<QUuid> last = m_batch->lastImported()) {
        m_context.viewState->setSelectedServiceID(last);
        m_context.viewState->setSelection(Destination::services);
    }
    if (m_inputs.onFinish) {
        m_inputs.onFinish();
    }
    accept();
}

void ExternalDatabaseConnectView::reject()
{
    if (m_operation.isRunning()) {
        m_operation.cancel(); // the wizard stays open with its state
        return;
    }
    if (m_reviewingBatch && m_batch->hasRun()) {
        finish(); // Escape is "Done" once a run has ended
        return;
    }
    QDialog::reject();
}

// The copy sheet, which prepares a server for the batch.

void ExternalDatabaseConnectView::presentCopySheet()
{
    const std::shared_ptr<ExternalDatabaseImportSource> &source = m_read->source();
    if (m_copySheet || !m_copying || !source || !m_read->probe()) {
        return;
    }
    ExternalDatabaseCopyView::Inputs inputs;
    inputs.connection = source->connection();
    inputs.password = m_credentials->password();
    inputs.probe = *m_read->probe();
    inputs.sourceWasRecovered = source->isRecovered();
    inputs.originalConnection = enteredConnection();
    inputs.reservedPorts = m_batch->reservedPorts(m_replacingImportID);
    inputs.reservedNames = m_batch->reservedNames(m_replacingImportID);
    QPointer<ExternalDatabaseConnectView> self(this);
    inputs.onPrepared = [self](const ExternalDatabaseCopyReview &review) {
        if (!self || self->m_preparedFromSheet || !self->m_read->source()) {
            return; // one presentation prepares at most one import
        }
        self->m_batch->prepare(self->enteredConnection(), self->m_credentials->password(), review,
                               self->m_read->source(), self->m_replacingImportID);
        self->m_preparedFromSheet = true;
    };
    auto *sheet = new ExternalDatabaseCopyView(m_context, std::move(inputs), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_copySheet = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        m_copying = false;
        if (m_preparedFromSheet) {
            m_preparedFromSheet = false;
            advance();
        } else {
            follow();
        }
    });
    sheet->open();
}

} // namespace kiv
