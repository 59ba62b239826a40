#include "core/foundation/ProgramExit.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

#include <openssl/crypto.h>

namespace kiv::ProgramExit {

namespace {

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

void prepare()
{
    // The program is not linked with OpenSSL: Qt's TLS back end and the cryptography module open
    // it when first needed, and find this same library, already told, loaded.
    void *library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return;
    }
    auto *initialise =
        reinterpret_cast<decltype(&OPENSSL_init_crypto)>(dlsym(library, "OPENSSL_init_crypto"));
    if (initialise != nullptr) {
        initialise(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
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
    // A thread waited for may still be leaving the process when `main` returns; since `prepare`,
    // what it releases then is only its own, so it is not waited for.
}

} // namespace kiv::ProgramExit
