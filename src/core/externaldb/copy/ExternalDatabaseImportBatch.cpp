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
    : Run(std::move(cancel))
    , m_context(std::move(context))
    , m_items(std::move(items))
    , m_sourceWritesPaused(sourceWritesPaused)
{}

ExternalDatabaseImportBatch::~ExternalDatabaseImportBatch() = default;

QCoro::Task<> ExternalDatabaseImportBatch::work()
{
    for (std::size_t index = 0; index < m_items.size(); ++index) {
        if (cancellation().isCancelled()) {
            break;
        }
        const bool imported = co_await importItem(index);
        if (!imported) {
            break;
        }
    }
}

void ExternalDatabaseImportBatch::settle(const RunOutcome &)
{
    m_activeItem.reset();
    m_copier.reset();
}

void ExternalDatabaseImportBatch::followCopy()
{
    const QString line = m_copier ? m_copier->operation() : QString();
    if (!line.isEmpty() && line != progressText()) {
        setProgressText(line);
    } else {
        reportProgress();
    }
}

QCoro::Task<bool> ExternalDatabaseImportBatch::importItem(std::size_t index)
{
    const Item &item = m_items[index]; // the batch and its items outlive the run
    m_activeItem = item.id;
    m_copier = std::make_shared<ExternalDatabaseCopyManager>(m_context.services, m_context.packages);
    connect(m_copier.get(), &ExternalDatabaseCopyManager::stateChanged, this,
            &ExternalDatabaseImportBatch::followCopy);
    reportProgress();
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
        co_await takeStep(m_context.runStep, std::move(step), cancellation());
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        cancelled = cancellation().isCancelled();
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

} // namespace kiv
