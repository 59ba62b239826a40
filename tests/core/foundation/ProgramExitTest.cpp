#include "core/foundation/ProgramExit.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// The last thing a program does before `main` returns: a session deleted on the way out quits its
// connection thread then, before the exit handlers run.
TEST(ProgramExit, DeletesASessionHandedToDeleteLater)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        QTcpSocket *client = server.nextPendingConnection();
        QObject::connect(client, &QTcpSocket::readyRead, client, [client] {
            client->readAll();
            client->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
    });
    QPointer<QNetworkAccessManager> session = new QNetworkAccessManager;
    QPointer<QNetworkReply> reply =
        session->get(QNetworkRequest(QUrl(u"http://127.0.0.1:%1/"_s.arg(server.serverPort()))));
    ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->readAll(), "ok");
    session->deleteLater();
    ProgramExit::settle();
    EXPECT_TRUE(session.isNull());
}

using InitialiseCrypto = int (*)(uint64_t, const void *);
InitialiseCrypto initialiseCrypto = nullptr;

/// Runs after every exit handler that was registered before it.
void exitWithOpenSslState()
{
    // OpenSSL refuses to start again, with 0, once its exit handler has freed its state.
    _exit(initialiseCrypto(0, nullptr) == 1 ? 0 : 3);
}

// A thread Qt has finished releases its own OpenSSL state as it leaves the process, which may be
// after `main` has returned: OpenSSL's own exit handler must not free the same state beside it.
// The program does not load OpenSSL at its start; whatever loads it later, and uses it at once, it
// is told in time.
TEST(ProgramExit, OpenSslStateOutlivesTheExitHandlers)
{
    struct Case
    {
        const char *label;
        void (*firstUse)();
    };
    const Case cases[] = {
        {"a library that loads it and initialises it",
         [] {
             void *library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
             if (library != nullptr) {
                 reinterpret_cast<InitialiseCrypto>(dlsym(library, "OPENSSL_init_crypto"))(
                     OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
             }
         }},
        {"Qt's TLS back end", [] { QSslSocket::supportsSsl(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::atexit(exitWithOpenSslState);
            // What any first use does: its exit handler, if it made one, runs before
            // exitWithOpenSslState.
            c.firstUse();
            void *library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
            initialiseCrypto =
                library == nullptr
                    ? nullptr
                    : reinterpret_cast<InitialiseCrypto>(dlsym(library, "OPENSSL_init_crypto"));
            if (initialiseCrypto == nullptr) {
                _exit(2);
            }
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "2: OpenSSL not loaded, 3: OpenSSL's exit handler freed its state";
    }
}

/// The threads of this process that Qt's thread pools run.
int pooledThreadCount()
{
    int count = 0;
    const QDir tasks(u"/proc/self/task"_s);
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + u"/comm"_s);
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Thread (pooled)") {
            ++count;
        }
    }
    return count;
}

// An idle pooled thread leaves the process by itself when its expiry time has passed, at any
// moment: one of the program's own pools must have none left when `main` returns.
TEST(ProgramExit, NoThreadOfALifelongPoolIsLeft)
{
    QThreadPool *pool = ProgramExit::lifelongPool(2, std::chrono::minutes(5));
    std::atomic<bool> ran = false;
    pool->start([&ran] { ran = true; });
    ASSERT_TRUE(test::waitUntil([&ran] { return ran.load(); }));
    EXPECT_EQ(pooledThreadCount(), 1) << "the thread waits for more work";
    ProgramExit::settle();
    // Ended, not left idle for its expiry time; it may still be leaving the process a moment.
    EXPECT_TRUE(test::waitUntil([] { return pooledThreadCount() == 0; }, std::chrono::seconds(5)));
}

} // namespace
} // namespace kiv
