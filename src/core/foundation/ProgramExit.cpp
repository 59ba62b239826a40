#include "core/foundation/ProgramExit.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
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

using OpenLibrary = void *(*)(const char *, int);
using InitialiseCrypto = decltype(&OPENSSL_init_crypto);

std::atomic<bool> prepared = false;
std::atomic<bool> cryptoTold = false;
std::mutex tellingLock;
/// Set while this thread tells OpenSSL: a build of OpenSSL that pins itself opens its own file
/// with `dlopen` as it starts, which comes back here.
thread_local bool telling = false;

/// The C library's own `dlopen`, which the one below stands in front of.
OpenLibrary systemOpen()
{
    static const auto open = reinterpret_cast<OpenLibrary>(dlsym(RTLD_NEXT, "dlopen"));
    return open;
}

/// Tells OpenSSL, once, when it is loaded by now: whoever loaded it has not called it yet.
void tellCryptoIfLoaded()
{
    if (!prepared.load(std::memory_order_acquire) || cryptoTold.load(std::memory_order_acquire) || telling) {
        return;
    }
    // Looked for among the loaded objects: asking the loader by name would search the library
    // folders on disk at every library the program opens. Qt's TLS back end opens it as
    // "libcrypto.so" where that link exists, "libcrypto.so.3" elsewhere.
    std::string path;
    const auto findCrypto = [](dl_phdr_info *object, size_t, void *found) {
        const std::string_view name = object->dlpi_name;
        const std::string_view base = name.substr(name.find_last_of('/') + 1);
        if (base != "libcrypto.so" && !base.starts_with("libcrypto.so.")) {
            return 0;
        }
        *static_cast<std::string *>(found) = name;
        return 1;
    };
    if (dl_iterate_phdr(findCrypto, &path) == 0) {
        return;
    }
    void *library = systemOpen()(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return;
    }
    {
        const std::lock_guard guard(tellingLock);
        if (!cryptoTold.load(std::memory_order_relaxed)) {
            if (auto *initialise =
                    reinterpret_cast<InitialiseCrypto>(dlsym(library, "OPENSSL_init_crypto"))) {
                telling = true;
                initialise(OPENSSL_INIT_NO_ATEXIT, nullptr);
                telling = false;
            }
            cryptoTold.store(true, std::memory_order_release);
        }
    }
    dlclose(library);
}

} // namespace

void prepare()
{
    prepared.store(true, std::memory_order_release);
    // A program linked with OpenSSL has it loaded already.
    tellCryptoIfLoaded();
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

// In front of the C library's own, for every library this program or the libraries it uses open
// (Qt's plugins and its TLS back end, which loads OpenSSL itself, and KIV's modules): the first
// load that brings OpenSSL in tells it before the opener can call it. Loading OpenSSL at the start
// instead would keep its 1.4 MB resident in every program that never uses it.
extern "C" void *dlopen(const char *file, int mode) noexcept
{
    void *handle = kiv::ProgramExit::systemOpen()(file, mode);
    if (handle != nullptr) {
        kiv::ProgramExit::tellCryptoIfLoaded();
    }
    return handle;
}
