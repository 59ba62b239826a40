// A proxy site run for real: the document of SiteProxyTarget, checked by caddy's own validation
// and run by caddy as a site-owned process, in front of an upstream on another loopback port.

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"
#include "core/serving/SiteProxyTarget.h"
#include "core/serving/SiteStaticServer.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(ProxySite, CaddyRunsTheDocumentAndReachesTheUpstreamWithTheSiteHeaders)
{
    const std::optional<QString> caddy = KIVPaths::executable(QStringLiteral("caddy"));
    ASSERT_TRUE(caddy.has_value()) << "caddy is installed by scripts/install-deps.sh";
    test::TemporaryDataRoot root;
    QTemporaryDir upstreamFolder;
    test::writeFile(upstreamFolder.filePath(QStringLiteral("index.html")), "from upstream");
    const quint16 upstreamPort = test::freeLoopbackPort();
    SiteStaticServer upstream(upstreamFolder.path(), upstreamPort, false, {}, false,
                              std::make_shared<SiteAcceptedHosts>(QStringList()));
    upstream.start();

    const quint16 sitePort = test::freeLoopbackPort();
    const QString document = root.filePath(QStringLiteral("sites/SITE/proxy.json"));
    KIVPaths::ensureDirectory(QFileInfo(document).absolutePath());
    FileCommit::writeAtomically(
        document,
        SiteProxyTarget::configuration(QStringLiteral("http://localhost:%1").arg(upstreamPort), sitePort,
                                       {{QStringLiteral("x-demo"), QStringLiteral("yes")}}),
        0600);

    ProcessRunner::Request validate;
    validate.executable = *caddy;
    validate.arguments = {QStringLiteral("validate"), QStringLiteral("--config"), document};
    validate.timeout = 15;
    validate.outputLimit = 2'000'000;
    syncWait(ProcessRunner::run(validate, CancellationToken())).requireSuccess();

    SiteOwnedProcess gateway;
    std::optional<std::int32_t> exited;
    gateway.setOnExit([&exited](std::int32_t status) { exited = status; });
    gateway.start({*caddy,
                   {QStringLiteral("run"), QStringLiteral("--config"), document},
                   QFileInfo(document).absolutePath(),
                   {{QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("caddy/data"))},
                    {QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("caddy/config"))}},
                   {},
                   root.filePath(QStringLiteral("logs/sites/SITE.log"))});
    ASSERT_TRUE(test::waitUntil([&] { return exited.has_value() || SitePort::acceptsConnections(sitePort); }))
        << gateway.output().toStdString();
    ASSERT_FALSE(exited.has_value()) << gateway.output().toStdString();

    const test::HttpAnswer answer = test::httpRequest(sitePort, "/");
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.body, "from upstream");
    EXPECT_EQ(answer.header("X-Demo"), "yes");

    gateway.stop();
    syncWait(SiteOwnedProcess::waitForPendingStops());
    EXPECT_TRUE(SitePort::isAvailable(sitePort));
    EXPECT_FALSE(exited.has_value());
    EXPECT_GT(QFileInfo(root.filePath(QStringLiteral("logs/sites/SITE.log"))).size(), 0)
        << "caddy's output reaches the site log";
}

} // namespace
} // namespace kiv
