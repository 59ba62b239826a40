// The wizard's work: saving a connection, and where the reading of a server leads (a test, or a
// private snapshot of a stopped installation, which the read does); the check before an import and
// the import of the batch are their steps' own, which the wizard starts.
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
#include "app/views/databases/ExternalDatabaseServerRead.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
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
    const std::optional<ExternalDatabaseProbe> &probe = m_read->probe();
    copy.versionHint = probe ? std::optional<QString>(probe->version) : std::nullopt;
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
    if (m_management->managesInKIV() && !editing() && m_read->source() && m_read->probe()) {
        m_copying = true; // the snapshot of this server is ready: its copy sheet again
        presentCopySheet();
        return;
    }
    const ExternalDatabaseConnection connection = enteredConnection();
    m_error.reset();
    try {
        connection.validate();
    } catch (...) {
        m_error = sentence(std::current_exception());
        follow();
        return;
    }
    m_read->start(connection, m_credentials->password(), m_management->managesInKIV() && !editing());
    follow();
}

void ExternalDatabaseConnectView::connectRead()
{
    connect(m_read, &ExternalDatabaseServerRead::progressed, this, &ExternalDatabaseConnectView::follow);
    connect(m_read, &ExternalDatabaseServerRead::tested, this, [this] {
        m_error.reset();
        if (!editing()) {
            // The save moves on to the next server or the review; the form waits for it.
            m_context.runner->launch(this, runSave(m_operation.begin()));
        }
        follow();
    });
    connect(m_read, &ExternalDatabaseServerRead::snapshotTaken, this, [this] {
        m_error.reset();
        m_copying = true;
        follow();
        presentCopySheet();
    });
    connect(m_read, &ExternalDatabaseServerRead::failed, this, [this](const std::optional<QString> &failure) {
        m_error = failure;
        follow();
    });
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
