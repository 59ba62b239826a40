#include "core/externaldb/copy/ExternalDatabaseImportBatch.h"

#include "core/externaldb/adoption/ExternalDatabaseImportSettlement.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

namespace {

/// What a copy made, and what settling it had to say.
struct CopyOutcome
{
    std::optional<ServiceInstance> created;
    std::optional<QString> settled;
};

/// The copy and what follows it; it runs to its end even when nobody follows the batch any more,
/// so an imported server is never left without its adoption receipt.
QCoro::Task<> copyStep(std::shared_ptr<ExternalDatabaseCopyManager> copier, ExternalDatabaseCopyReview review,
                       QString password, bool writersPaused, ExternalDatabaseAdoptionStore *adoption,
                       ExternalDatabaseManager *connections, ExternalDatabaseConnection original,
                       std::shared_ptr<CopyOutcome> outcome, CancellationToken cancel)
{
    outcome->created =
        co_await copier->copy(std::move(review), std::move(password), writersPaused, std::move(cancel));
    QCoro::Task<std::optional<QString>> settling =
        settleExternalDatabaseImport(adoption, connections, std::move(original), outcome->created->id);
    outcome->settled = co_await std::move(settling);
}

} // namespace

ExternalDatabaseImportBatch::ExternalDatabaseImportBatch(Context context, std::vector<Item> items,
                                                         bool sourceWritesPaused, CancellationToken cancel)
    : m_context(std::move(context))
    , m_items(std::move(items))
    , m_sourceWritesPaused(sourceWritesPaused)
    , m_cancel(std::move(cancel))
{
    connect(&m_completion, &RunCompletion::finished, this, &ExternalDatabaseImportBatch::finished);
}

ExternalDatabaseImportBatch::~ExternalDatabaseImportBatch() = default;

QCoro::Task<> ExternalDatabaseImportBatch::run()
{
    if (m_started) {
        co_return;
    }
    m_started = true;
    for (std::size_t index = 0; index < m_items.size(); ++index) {
        if (m_cancel.isCancelled()) {
            break;
        }
        if (!co_await importItem(index)) {
            break;
        }
    }
    m_activeItem.reset();
    m_copier.reset();
    Q_EMIT progressed();
    m_completion.finish();
}

QCoro::Task<bool> ExternalDatabaseImportBatch::importItem(std::size_t index)
{
    const Item &item = m_items[index]; // the batch and its items outlive the run
    m_activeItem = item.id;
    m_copier = std::make_shared<ExternalDatabaseCopyManager>(m_context.services, m_context.packages);
    connect(m_copier.get(), &ExternalDatabaseCopyManager::stateChanged, this,
            &ExternalDatabaseImportBatch::progressed);
    Q_EMIT progressed();
    auto copied = std::make_shared<CopyOutcome>();
    RunStep step = [copier = m_copier, review = item.review, password = item.password,
                    paused = m_sourceWritesPaused, adoption = m_context.adoption,
                    connections = m_context.connections, original = item.original,
                    copied](CancellationToken stepCancel) {
        return copyStep(copier, review, password, paused, adoption, connections, original, copied,
                        std::move(stepCancel));
    };
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        co_await takeStep(m_context.runStep, std::move(step), m_cancel);
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        cancelled = m_cancel.isCancelled();
        failure = errorReply(std::current_exception()).sentence;
    }
    if (copied->created) {
        if (item.source) {
            co_await item.source->stop();
        }
        record(item.id, {.imported = copied->created, .error = copied->settled});
        co_return true;
    }
    if (cancelled) {
        record(item.id,
               {.imported = std::nullopt,
                .error = QStringLiteral("Import cancelled. Your original databases are unchanged.")});
        co_return false;
    }
    record(item.id, {.imported = std::nullopt, .error = failure});
    co_return true;
}

void ExternalDatabaseImportBatch::record(const QUuid &id, Outcome outcome)
{
    m_outcomes[id] = std::move(outcome);
    Q_EMIT itemFinished(id);
}

QCoro::Task<> ExternalDatabaseImportBatch::wait()
{
    return m_completion.wait();
}

} // namespace kiv
