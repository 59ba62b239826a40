// Sharing as a user does it in a terminal: the real `kiv` asks the router over the control socket
// to share a running site; the router's tunnel manager runs the client installed in the data
// root's bin folder (the stand-in, since the real client cannot be installed here).
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "core/control/ControlRouter.h"
#include "core/control/ControlServer.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class SharingEndToEnd : public testing::Test
{
protected:
    SharingEndToEnd()
    {
        const QString bin = DataRoot(m_dataRoot.path()).bin();
        QDir().mkpath(bin);
        EXPECT_TRUE(QFile::copy(QString::fromUtf8(test::tunnelStandInProgram), bin + u"/cloudflared"_s));
        m_sites = std::make_unique<SiteManager>(SiteManager::Context{
            .root = DataRoot(m_dataRoot.path()), .serving = SiteServingRules::standard()});
        m_runtimes = std::make_unique<RuntimeManager>(RuntimeContext{.root = DataRoot(m_dataRoot.path())});
        m_router =
            std::make_unique<ControlRouter>(m_sites.get(), m_runtimes.get(), nullptr, nullptr, nullptr);
        m_server = std::make_unique<ControlServer>(m_dataRoot.path(), true);
        ControlRouter *router = m_router.get();
        m_server->start(
            [router](front::ControlRequest request, CancellationToken cancel, ControlServer::Notes notes) {
                return router->handle(std::move(request), cancel, std::move(notes));
            });
    }
    ~SharingEndToEnd() override
    {
        QCoro::waitFor(m_server->shutdown());
        m_sites->stopAll();
    }

    /// Runs the real `kiv` while the event loop serves its request; its output, then its errors.
    QString kiv(const QStringList &words, int *status = nullptr)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"KIV_HOME"_s, m_dataRoot.path());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KIV_FRONT_PROGRAM), words);
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(120)));
        if (status) {
            *status = process.exitCode();
        }
        return QString::fromUtf8(process.readAllStandardOutput()) +
               QString::fromUtf8(process.readAllStandardError());
    }

    QJsonObject firstShare()
    {
        const QJsonObject reply = QJsonDocument::fromJson(kiv({u"shares"_s, u"--json"_s}).toUtf8()).object();
        return reply.value(u"data"_s).toObject().value(u"sessions"_s).toArray().first().toObject();
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_projects;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<ControlRouter> m_router;
    std::unique_ptr<ControlServer> m_server;
};

TEST_F(SharingEndToEnd, ARunningSiteIsSharedThroughKivAndStoppingTheSiteStopsTheShare)
{
    const QString folder = m_projects.filePath(u"blog"_s);
    QDir().mkpath(folder);
    QFile page(folder + u"/index.html"_s);
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<p>blog</p>");
    page.close();
    int status = -1;
    ASSERT_EQ(kiv({u"site"_s, u"add"_s, folder, u"--name"_s, u"blog"_s}, &status), u"Added blog.\n"_s);

    EXPECT_EQ(kiv({u"share"_s, u"start"_s, u"blog"_s}, &status),
              u"Start blog locally before sharing it. Sharing never starts an origin automatically.\n"_s);
    EXPECT_NE(status, 0);

    ASSERT_TRUE(kiv({u"site"_s, u"start"_s, u"blog"_s}, &status).startsWith(u"Started blog"_s));
    const QString requested = kiv({u"share"_s, u"start"_s, u"blog"_s}, &status);
    EXPECT_EQ(status, 0) << requested.toStdString();
    EXPECT_TRUE(requested.startsWith(u"Sharing requested for blog. Session "_s)) << requested.toStdString();
    EXPECT_TRUE(requested.contains(u" is connecting; use kiv shares for its verified URL."_s))
        << requested.toStdString();

    ASSERT_TRUE(test::waitUntil([&] { return firstShare().value(u"status"_s).toString() == u"Sharing"_s; },
                                std::chrono::seconds(30)));
    EXPECT_EQ(firstShare().value(u"url"_s).toString(), u"https://plain-quiet-river-lake.trycloudflare.com"_s);

    EXPECT_EQ(kiv({u"site"_s, u"stop"_s, u"blog"_s}), u"Stopped blog.\n"_s);
    EXPECT_EQ(firstShare().value(u"status"_s).toString(), u"Stopped"_s);
    EXPECT_TRUE(firstShare().value(u"url"_s).isNull());
    // The connector's stop may still be in its grace period: nothing the test started outlives it.
    test::awaitWithin(SiteManager::waitForProcessCleanup());
}

} // namespace
} // namespace kiv
