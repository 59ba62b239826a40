#include "app/views/databases/ExternalDatabaseServerRead.h"

#include <QPointer>
#include <qcoro/qcorotimer.h>

#include "app/model/OperationRunner.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/externaldb/copy/ExternalDatabaseSourcePreparation.h"

namespace kiv {

namespace {

/// Stops the sources once the operation that may still read them has ended; outlives the read.
QCoro::Task<> stopSources(std::shared_ptr<bool> operationEnded,
                          std::vector<std::shared_ptr<ExternalDatabaseImportSource>> sources)
{
    while (operationEnded && !*operationEnded) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    for (const std::shared_ptr<ExternalDatabaseImportSource> &source : sources) {
        co_await source->stop();
    }
}

QCoro::Task<> stopSource(std::shared_ptr<ExternalDatabaseImportSource> source)
{
    co_await source->stop();
}

} // namespace

ExternalDatabaseServerRead::ExternalDatabaseServerRead(const DatabaseSheetContext &context,
                                                       ExternalDatabaseWizardOperation &operation,
                                                       QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_operation(operation)
{}

ExternalDatabaseServerRead::~ExternalDatabaseServerRead() = default;

void ExternalDatabaseServerRead::start(ExternalDatabaseConnection connection, QString password,
                                       bool importing)
{
    m_token = QUuid::createUuid();
    const ExternalDatabaseWizardOperation::Handle operation = m_operation.begin();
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
    connect(preparation.get(), &Run::progressChanged, this, [this, token = m_token] {
        if (m_token == token) {
            Q_EMIT progressed();
        }
    });
    m_preparation = preparation;
    m_context.runner->launch(this, run(m_token, std::move(preparation), operation));
}

std::shared_ptr<Run> ExternalDatabaseServerRead::running() const
{
    return m_preparation;
}

bool ExternalDatabaseServerRead::isInstallingClient() const
{
    return m_preparation && m_preparation->isInstallingClient();
}

QCoro::Task<> ExternalDatabaseServerRead::run(QUuid token,
                                              std::shared_ptr<ExternalDatabaseSourcePreparation> preparation,
                                              ExternalDatabaseWizardOperation::Handle operation)
{
    const ExternalDatabaseWizardOperation::EndMark mark{operation.ended};
    QPointer<ExternalDatabaseServerRead> self(this);
    co_await preparation->run();
    const std::shared_ptr<ExternalDatabaseImportSource> source = preparation->source();
    if (!self || m_token != token) {
        if (source) {
            co_await source->stop(); // a late snapshot is thrown away
        }
        co_return;
    }
    m_preparation.reset();
    m_operation.end(operation);
    if (source) {
        m_source = source;
        m_probe = source->probe();
        Q_EMIT snapshotTaken();
    } else if (preparation->probe()) {
        m_probe = preparation->probe();
        Q_EMIT tested();
    } else {
        Q_EMIT failed(preparation->outcome()->failure);
    }
}

void ExternalDatabaseServerRead::forget()
{
    m_token = QUuid::createUuid();
    m_preparation.reset();
    m_probe.reset();
    releaseSource();
}

void ExternalDatabaseServerRead::releaseSource()
{
    if (m_source) {
        // The runner outlives every window, so the stop can finish after the wizard has gone.
        m_context.runner->launch(m_context.runner, stopSource(std::move(m_source)));
        m_source.reset();
    }
}

void ExternalDatabaseServerRead::handOver()
{
    m_source.reset();
    m_probe.reset();
}

void ExternalDatabaseServerRead::cleanUp(std::vector<std::shared_ptr<ExternalDatabaseImportSource>> others)
{
    m_operation.cancel();
    m_token = QUuid::createUuid();
    if (m_source) {
        others.push_back(std::move(m_source));
        m_source.reset();
    }
    m_context.runner->launch(m_context.runner, stopSources(m_operation.ended(), std::move(others)));
}

} // namespace kiv
