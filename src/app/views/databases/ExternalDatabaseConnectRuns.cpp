// The wizard's work: saving a connection, and the runs it starts and shows: the reading of a
// server (a test, or a private snapshot of a stopped installation), the check before an import,
// and the import of the batch.
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QPointer>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/views/databases/ExternalDatabaseHandoffStep.h"
#include "app/views/databases/ExternalDatabaseManagementStep.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportBatch.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/externaldb/copy/ExternalDatabaseSourcePreparation.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// The app's operation runner as a run's step runner, so that shut-down cancels each step.
StepRunner operationRunner(OperationRunner *runner)
{
    return [runner](RunStep step, CancellationToken cancel) {
        return runner->runOperation(std::move(step), std::move(cancel));
    };
}

QString sentence(const std::exception_ptr &error)
{
    return errorReply(error).sentence;
}

} // namespace

QCoro::Task<> ExternalDatabaseConnectView::runSave(ExternalDatabaseWizardOperation::Handle operation)
{
    const ExternalDatabaseWizardOperation::EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    co_await save();
    if (!self) {
        co_return;
    }
    m_operation.end(operation);
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::save()
{
    QPointer<ExternalDatabaseConnectView> self(this);
    ExternalDatabaseConnection copy = enteredConnection();
    copy.versionHint = m_probe ? std::optional<QString>(m_probe->version) : std::nullopt;
    std::optional<QString> failure;
    try {
        QCoro::Task<> saving = m_context.connections->save(copy, m_password, m_remember);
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
    m_context.adoption->connected(copy);
    m_saved = true;
    m_context.viewState->setSelectedServiceID(copy.id);
    m_context.viewState->setSelection(Destination::services);
    m_context.runner->record(
        QStringLiteral("Connected existing ") + title(copy.kind) + QStringLiteral(" server"), false);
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
    if (m_management->managesInKIV() && !editing() && m_source && m_probe) {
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
    const ExternalDatabaseWizardOperation::Handle operation = m_operation.begin();
    m_context.runner->launch(this, runTest(m_operationID, connection, password, operation));
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::runTest(QUuid token, ExternalDatabaseConnection connection,
                                                   QString password,
                                                   ExternalDatabaseWizardOperation::Handle operation)
{
    const ExternalDatabaseWizardOperation::EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    const bool importing = m_management->managesInKIV() && !editing();
    const auto current = [&self, &token] { return self && self->m_operationID == token; };
    auto preparation = std::make_shared<ExternalDatabaseSourcePreparation>(
        ExternalDatabaseSourcePreparation::Context{
            .services = m_context.services,
            .connections = m_context.connections,
            .client = m_context.client,
            .runStep = operationRunner(m_context.runner),
        },
        std::move(connection), std::move(password),
        importing ? ExternalDatabaseSourcePreparation::Purpose::import
                  : ExternalDatabaseSourcePreparation::Purpose::test,
        operation.cancel);
    connect(preparation.get(), &Run::progressChanged, this, [this, token, shown = preparation.get()] {
        if (m_operationID == token) {
            m_installingClient = shown->isInstallingClient();
            follow();
        }
    });
    co_await preparation->run();
    const std::shared_ptr<ExternalDatabaseImportSource> source = preparation->source();
    if (!current()) {
        if (source) {
            co_await source->stop(); // a late snapshot is thrown away
        }
        co_return;
    }
    m_error = preparation->outcome()->failure;
    if (source) {
        m_source = source;
        m_probe = source->probe();
        m_copying = true;
    } else if (!importing && preparation->probe()) {
        m_probe = preparation->probe();
        if (!editing()) {
            co_await save(); // moves on to the next server or the review
        }
    }
    if (!current()) {
        co_return;
    }
    m_operation.end(operation);
    m_installingClient = false;
    follow();
    if (m_copying) {
        presentCopySheet();
    }
}

void ExternalDatabaseConnectView::checkHandoff(bool verifyStopped)
{
    if (m_operation.isRunning()) {
        return;
    }
    m_error.reset();
    m_handoff->check(handoffSources(), verifyStopped);
    follow();
}

void ExternalDatabaseConnectView::runImports()
{
    if (m_operation.isRunning()) {
        return;
    }
    m_error.reset();
    m_didRunBatch = true;
    std::vector<ExternalDatabaseImportBatch::Item> items;
    for (const PreparedImport &item : m_imports) {
        if (!item.result) { // imported in an earlier run otherwise
            items.push_back({item.id, item.original, item.password, item.review, item.source});
        }
    }
    ExternalDatabaseImportBatch::Context context{
        .services = m_context.services,
        .adoption = m_context.adoption,
        .connections = m_context.connections,
        .packages = m_context.servicePackages,
        .runStep = operationRunner(m_context.runner),
    };
    const ExternalDatabaseWizardOperation::Handle operation = m_operation.begin();
    auto batch = std::make_shared<ExternalDatabaseImportBatch>(std::move(context), std::move(items),
                                                               m_writersPaused, operation.cancel);
    m_importRun = batch;
    connect(batch.get(), &Run::progressChanged, this, &ExternalDatabaseConnectView::followBatch);
    connect(batch.get(), &ExternalDatabaseImportBatch::itemFinished, this,
            &ExternalDatabaseConnectView::takeImport);
    m_context.runner->launch(this, runImportBatch(std::move(batch), operation));
    follow();
}

QCoro::Task<> ExternalDatabaseConnectView::runImportBatch(std::shared_ptr<ExternalDatabaseImportBatch> batch,
                                                          ExternalDatabaseWizardOperation::Handle operation)
{
    const ExternalDatabaseWizardOperation::EndMark mark{operation.ended};
    QPointer<ExternalDatabaseConnectView> self(this);
    co_await batch->run();
    if (!self) {
        co_return;
    }
    m_operation.end(operation);
    follow();
}

void ExternalDatabaseConnectView::followBatch()
{
    if (!m_importRun) {
        return;
    }
    for (PreparedImport &item : m_imports) {
        const auto outcome = m_importRun->outcomes().find(item.id);
        if (outcome != m_importRun->outcomes().end()) {
            item.result = outcome->second.imported;
            item.error = outcome->second.error;
        } else if (m_importRun->activeItem() == item.id) {
            item.error.reset();
        }
    }
    follow();
}

void ExternalDatabaseConnectView::takeImport(const QUuid &id)
{
    const auto item = std::find_if(m_imports.begin(), m_imports.end(),
                                   [&id](const PreparedImport &entry) { return entry.id == id; });
    if (item == m_imports.end()) {
        return;
    }
    followBatch();
    if (item->result) {
        item->password.clear();
        m_context.runner->record(QStringLiteral("Imported ") +
                                     QString::number(item->review.databases.size()) +
                                     QStringLiteral(" databases from ") + item->original.name,
                                 false);
    }
}

} // namespace kiv
