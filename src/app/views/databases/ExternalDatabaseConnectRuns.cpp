// The wizard's work: saving a connection, testing it (or preparing a private snapshot of a
// stopped installation), the check before an import, and the import run of the batch.
#include "app/support/Launch.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <QPointer>

#include "app/model/AppModel.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/adoption/ExternalDatabaseHandoff.h"
#include "core/externaldb/adoption/ExternalDatabaseImportSettlement.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// Marks the operation ended when the task's frame goes, however it ends.
struct EndMark
{
    std::shared_ptr<bool> ended;
    ~EndMark() { *ended = true; }
};

// The steps handed to the app model's operation runner, with their inputs as parameters.

QCoro::Task<> installClientStep(ServiceManager *services, ServiceKind kind, QString version,
                                CancellationToken cancel)
{
    co_await services->install(kind, std::move(version), cancel);
    cancel.throwIfCancelled();
    if (const std::optional<QString> &error = services->lastError()) {
        throw KIVError(*error);
    }
}

QCoro::Task<std::unique_ptr<ExternalDatabaseImportSource>>
prepareSourceStep(ExternalDatabaseConnection connection, QString password,
                  ExternalDatabaseClient::Context context, CancellationToken cancel)
{
    co_await ExternalDatabaseImportSource::requireStopped(connection, cancel);
    co_return co_await ExternalDatabaseImportSource::prepare(std::move(connection), std::move(password),
                                                             std::move(context), cancel);
}

/// What an import's copy made, and what settling it had to say.
struct CopyOutcome
{
    std::optional<ServiceInstance> created;
    std::optional<QString> settled;
};

/// The copy and what follows it in the core; it runs to its end even when the wizard goes away
/// meanwhile, so an imported server is never left without its adoption receipt.
QCoro::Task<CopyOutcome> copyStep(std::shared_ptr<ExternalDatabaseCopyManager> copier,
                                  ExternalDatabaseCopyReview review, QString password, bool writersPaused,
                                  ExternalDatabaseAdoptionStore *adoption,
                                  ExternalDatabaseManager *connections, ExternalDatabaseConnection original,
                                  CancellationToken cancel)
{
    CopyOutcome outcome;
    outcome.created =
        co_await copier->copy(std::move(review), std::move(password), writersPaused, std::move(cancel));
    if (outcome.created) {
        QCoro::Task<std::optional<QString>> settling =
            settleExternalDatabaseImport(adoption, connections, std::move(original), outcome.created->id);
        outcome.settled = co_await std::move(settling);
    }
    co_return outcome;
}

QString sentence(const std::exception_ptr &error)
{
    return errorReply(error).sentence;
}

} // namespace

ExternalDatabaseConnectView::Operation ExternalDatabaseConnectView::beginOperation()
{
    m_checking = Operation{};
    return *m_checking;
}

void ExternalDatabaseConnectView::endOperation(const Operation &operation)
{
    if (m_checking && m_checking->ended == operation.ended) {
        m_checking.reset();
    }
}

QCoro::Task<> ExternalDatabaseConnectView::runSave(Operation operation)
{
    const EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    co_await save();
    if (!self) {
        co_return;
    }
    endOperation(operation);
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::save()
{
    QPointer<ExternalDatabaseConnectView> self(this);
    ExternalDatabaseConnection copy = enteredConnection();
    copy.versionHint = m_probe ? std::optional<QString>(m_probe->version) : std::nullopt;
    std::optional<QString> failure;
    try {
        QCoro::Task<> saving = m_model->externalDatabases().save(copy, m_password, m_remember);
        co_await std::move(saving);
    } catch (...) {
        failure = sentence(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        m_error = failure;
        follow();
        co_return;
    }
    m_model->databaseAdoption().connected(copy);
    m_saved = true;
    m_model->viewState().setSelectedServiceID(copy.id);
    m_model->viewState().setSelection(Destination::services);
    m_model->record(QStringLiteral("Connected existing ") + title(copy.kind) + QStringLiteral(" server"),
                    false);
    if (editing()) {
        if (m_inputs.onFinish) {
            m_inputs.onFinish();
        }
        accept();
        co_return;
    }
    m_savedConnections.push_back(copy);
    advance();
}

void ExternalDatabaseConnectView::test()
{
    if (m_manageInKIV && !editing() && m_source && m_probe) {
        m_copying = true; // the snapshot of this server is ready: its copy sheet again
        presentCopySheet();
        return;
    }
    const ExternalDatabaseConnection connection = enteredConnection();
    const QString password = m_password;
    m_error.reset();
    try {
        connection.validate();
    } catch (...) {
        m_error = sentence(std::current_exception());
        follow();
        return;
    }
    m_operationID = QUuid::createUuid();
    const Operation operation = beginOperation();
    launchReported(this, runTest(m_operationID, connection, password, operation));
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::runTest(QUuid token, ExternalDatabaseConnection connection,
                                                   QString password, Operation operation)
{
    const EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    AppModel *model = m_model;
    const CancellationToken cancel = operation.cancel;
    const bool importing = m_manageInKIV && !editing();
    const auto current = [&self, &token] { return self && self->m_operationID == token; };
    const ExternalDatabaseClient::Context context = model->databaseClientContext();
    try {
        if (!ExternalDatabaseClient::isAvailable(connection, context.servicesRoot, context.configuration)) {
            m_installingClient = true;
            follow();
            AppModel::Operation install = [services = &model->services(), kind = connection.kind,
                                           version = ExternalDatabaseClient::recommendedRuntimeVersion(
                                               connection)](CancellationToken stepCancel) {
                return installClientStep(services, kind, version, stepCancel);
            };
            co_await model->runOperation(std::move(install), cancel);
            if (current()) {
                m_installingClient = false;
                follow();
            }
        }
        if (!importing) {
            const ExternalDatabaseProbe probe =
                co_await model->externalDatabases().test(connection, password, cancel);
            cancel.throwIfCancelled();
            if (current()) {
                m_probe = probe;
                if (!editing()) {
                    co_await save(); // moves on to the next server or the review
                }
            }
        } else {
            AppModel::TypedOperation<std::unique_ptr<ExternalDatabaseImportSource>> step =
                [connection, password, context](CancellationToken stepCancel) {
                    return prepareSourceStep(connection, password, context, stepCancel);
                };
            std::shared_ptr<ExternalDatabaseImportSource> source =
                co_await model->runOperation(std::move(step), cancel);
            if (!cancel.isCancelled() && current() && source) {
                m_source = source;
                m_probe = source->probe();
                m_copying = true;
            } else if (source) {
                co_await source->stop(); // a late snapshot is thrown away
            }
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (current() && !cancel.isCancelled()) {
            m_error = sentence(std::current_exception());
        }
    }
    if (!current()) {
        co_return;
    }
    endOperation(operation);
    m_installingClient = false;
    follow();
    if (m_copying) {
        presentCopySheet();
    }
}

void ExternalDatabaseConnectView::checkHandoff(bool verifyStopped)
{
    if (m_checking) {
        return;
    }
    m_handoffErrors.clear();
    m_handoffChecked.clear();
    m_error.reset();
    const Operation operation = beginOperation();
    launchReported(this, runHandoffCheck(handoffSources(), verifyStopped, operation));
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::runHandoffCheck(std::vector<ExternalDatabaseConnection> servers,
                                                           bool verifyStopped, Operation operation)
{
    const EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    const CancellationToken cancel = operation.cancel;
    const auto stop = [this, &operation] {
        endOperation(operation);
        m_checkingSourceID.reset();
        follow();
    };
    // The app's own services are never servers to hand over.
    std::set<std::int64_t> ports;
    for (const ServiceInstance &instance : m_model->services().instances()) {
        for (const int port : instance.ports()) {
            ports.insert(port);
        }
    }
    const std::vector<ExternalDatabaseConnection> found = co_await ExternalDatabaseDiscovery::discover(
        std::move(ports), {}, ExternalDatabaseDiscovery::Places::standard(m_model->dataRoot().path()),
        cancel);
    if (!self) {
        co_return;
    }
    if (cancel.isCancelled()) {
        stop();
        co_return;
    }
    std::vector<ExternalDatabaseConnection> refreshed;
    for (const ExternalDatabaseConnection &server : servers) {
        refreshed.push_back(ExternalDatabaseHandoff::refreshed(server, found));
    }
    if (!m_queue.empty()) {
        m_queue = refreshed;
    }
    bool incompatible = false;
    for (const ExternalDatabaseConnection &server : refreshed) {
        if (cancel.isCancelled()) {
            stop();
            co_return;
        }
        m_checkingSourceID = server.id;
        follow();
        try {
            co_await ExternalDatabaseImportSource::validateInstallation(server, cancel);
        } catch (const CancellationError &) {
            if (self) {
                stop();
            }
            co_return;
        } catch (...) {
            if (!self) {
                co_return;
            }
            m_handoffErrors[server.id] = sentence(std::current_exception());
            incompatible = true;
            continue;
        }
        if (!self) {
            co_return;
        }
        if (verifyStopped) {
            try {
                co_await ExternalDatabaseImportSource::requireStopped(server, cancel);
                if (!self) {
                    co_return;
                }
                m_handoffChecked.insert(server.id);
            } catch (const CancellationError &) {
                if (self) {
                    stop();
                }
                co_return;
            } catch (...) {
                if (!self) {
                    co_return;
                }
                // Still running is not incompatible: the step keeps offering the second phase.
                m_handoffErrors[server.id] = sentence(std::current_exception());
            }
        }
    }
    if (incompatible) {
        m_handoffCompatible = false;
    }
    m_checkingSourceID.reset();
    endOperation(operation);
    if (m_handoffErrors.empty()) {
        m_handoffCompatible = true;
        if (verifyStopped) {
            if (!refreshed.empty()) {
                load(refreshed.front());
            }
            m_writersPaused = true;
            m_showingHandoff = false;
        }
    }
    follow();
}

void ExternalDatabaseConnectView::runImports()
{
    if (m_checking) {
        return;
    }
    m_error.reset();
    m_didRunBatch = true;
    const Operation operation = beginOperation();
    launchReported(this, runImportBatch(operation));
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::runImportBatch(Operation operation)
{
    const EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    AppModel *model = m_model;
    const CancellationToken cancel = operation.cancel;
    const std::size_t positions = m_imports.size();
    for (std::size_t position = 0; position < positions && position < m_imports.size(); ++position) {
        if (m_imports[position].result) {
            continue; // imported in an earlier run
        }
        if (cancel.isCancelled()) {
            break;
        }
        const QUuid id = m_imports[position].id;
        m_activeImportID = id;
        m_imports[position].error.reset();
        m_copier = model->makeDatabaseCopier();
        connect(m_copier.get(), &ExternalDatabaseCopyManager::stateChanged, this,
                &ExternalDatabaseConnectView::follow);
        follow();
        AppModel::TypedOperation<CopyOutcome> step =
            [copier = m_copier, review = m_imports[position].review, password = m_imports[position].password,
             paused = m_writersPaused, adoption = &model->databaseAdoption(),
             connections = &model->externalDatabases(),
             original = m_imports[position].original](CancellationToken stepCancel) {
                return copyStep(copier, review, password, paused, adoption, connections, original,
                                stepCancel);
            };
        CopyOutcome outcome;
        std::optional<QString> failure;
        bool cancelled = false;
        try {
            outcome = co_await model->runOperation(std::move(step), cancel);
        } catch (const CancellationError &) {
            cancelled = true;
        } catch (...) {
            cancelled = cancel.isCancelled();
            failure = sentence(std::current_exception());
        }
        if (!self) {
            co_return;
        }
        PreparedImport &item = m_imports[position];
        if (outcome.created) {
            item.result = *outcome.created;
            item.error = outcome.settled;
            const std::shared_ptr<ExternalDatabaseImportSource> source = item.source;
            const QString record = QStringLiteral("Imported ") +
                                   QString::number(item.review.databases.size()) +
                                   QStringLiteral(" databases from ") + item.original.name;
            co_await source->stop();
            if (!self) {
                co_return;
            }
            m_imports[position].password.clear();
            model->record(record, false);
            follow();
            continue;
        }
        if (cancelled) {
            item.error = QStringLiteral("Import cancelled. Your original databases are unchanged.");
            break;
        }
        item.error = failure;
    }
    if (!self) {
        co_return;
    }
    endOperation(operation);
    m_activeImportID.reset();
    m_copier.reset();
    follow();
}

} // namespace kiv
