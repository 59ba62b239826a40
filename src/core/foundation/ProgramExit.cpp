#include "core/foundation/ProgramExit.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QThread>
#include <QThreadPool>

namespace kiv::ProgramExit {

namespace {

/// The name Qt gives a network session's connection thread, as the kernel keeps it (15 bytes).
constexpr QByteArrayView connectionThreadName = "QNetworkAccessM";

std::mutex poolsLock;

/// Every lifelong pool; never destroyed either, so a pool made during the static teardown finds it.
std::vector<QThreadPool *> &lifelongPools()
{
    static auto *pools = new std::vector<QThreadPool *>;
    return *pools;
}

std::chrono::milliseconds left(std::chrono::steady_clock::time_point end)
{
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      end - std::chrono::steady_clock::now()));
}

} // namespace

int connectionThreadCount()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == connectionThreadName) {
            ++count;
        }
    }
    return count;
}

QThreadPool *lifelongPool(int maximumThreads, std::chrono::milliseconds expiry)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(maximumThreads);
    pool->setExpiryTimeout(static_cast<int>(expiry.count()));
    const std::lock_guard guard(poolsLock);
    lifelongPools().push_back(pool);
    return pool;
}

void settle(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // A network session deleted now quits its connection thread and waits for it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Waiting for a pool ends its threads as well.
    QThreadPool::globalInstance()->waitForDone(static_cast<int>(left(end).count()));
    std::vector<QThreadPool *> pools;
    {
        const std::lock_guard guard(poolsLock);
        pools = lifelongPools();
    }
    for (QThreadPool *pool : pools) {
        pool->waitForDone(static_cast<int>(left(end).count()));
    }
    while (connectionThreadCount() > 0 && left(end).count() > 0) {
        QThread::msleep(2);
    }
}

} // namespace kiv::ProgramExit
