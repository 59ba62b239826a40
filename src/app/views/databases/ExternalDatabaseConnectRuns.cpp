// The wizard's work: saving a connection and the reading of a server (a test, or a private
// snapshot of a stopped installation); the check before an import and the import of the batch
// are their steps' own, which the wizard starts.
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QPointer>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/views/databases/ExternalDatabaseBatchStep.h"
#include "app/views/databases/ExternalDatabaseCredentialsStep.h"
#include "app/views/databases/ExternalDatabaseHandoffStep.h"
#include "app/views/databases/ExternalDatabaseManagementStep.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/externaldb/copy/ExternalDatabaseSourcePreparation.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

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
        QCoro::Task<> saving =
            m_context.connections->save(copy, m_credentials->password(), m_credentials->remembers());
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
    m_batch->addSavedConnection(copy);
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
    const QString password = m_credentials->password();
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
            .runStep = operationSteps(m_context.runner),
        },
        std::move(connection), std::move(password),
        importing ? ExternalDatabaseSourcePreparation::Purpose::import
                  : ExternalDatabaseSourcePreparation::Purpose::test,
        operation.cancel);
    // The installation's own line beside the footer's follows the client's install.
    connect(preparation.get(), &Run::progressChanged, this, [this, token] {
        if (m_operationID == token) {
            follow();
        }
    });
    m_preparation = preparation;
    co_await preparation->run();
    const std::shared_ptr<ExternalDatabaseImportSource> source = preparation->source();
    if (!current()) {
        if (source) {
            co_await source->stop(); // a late snapshot is thrown away
        }
        co_return;
    }
    m_preparation.reset();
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
    m_batch->runImports(m_writersPaused);
    follow();
}

} // namespace kiv
