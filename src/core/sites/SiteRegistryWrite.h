#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QFuture>
#include <QString>

#include "core/sites/SiteRegistryDocument.h"

namespace kiv {

/// One save of the registry running on a pool thread: it encodes and durably writes a copy of the
/// registry taken when the change was made, so the main thread neither encodes nor waits for the
/// disk. The changes themselves are already in memory; `undo` takes them back if the write fails.
/// Only one write runs at a time and the next starts once it has settled, so a later save never
/// overtakes an earlier one; the site manager undoes the changes made after a failed write first.
class SiteRegistryWrite
{
public:
    /// Starts writing `snapshot` to `path` (creating `folder` first). `undo` runs on the main
    /// thread, once, if the write fails.
    SiteRegistryWrite(SiteRegistryDocument snapshot, QString folder, QString path,
                      std::function<void()> undo);

    SiteRegistryWrite(const SiteRegistryWrite &) = delete;
    SiteRegistryWrite &operator=(const SiteRegistryWrite &) = delete;

    /// Finishes when the bytes are durable or the write has failed; to be awaited, then settled.
    QFuture<void> written() const { return m_written; }
    /// Waits for the write (blocking only if it has not finished yet) and, if it failed, undoes
    /// the change. Later calls do nothing.
    void settle();
    /// Why the write failed, once settled; null when the change is durable.
    std::exception_ptr failure() const { return *m_failure; }

private:
    QFuture<void> m_written;
    /// Set by the pool thread before `m_written` finishes.
    std::shared_ptr<std::exception_ptr> m_failure = std::make_shared<std::exception_ptr>();
    std::function<void()> m_undo;
    bool m_settled = false;
};

} // namespace kiv
