#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include "core/creators/ComposerNetwork.h"
#include "core/foundation/DataRoot.h"
#include "package-kit/TestCertificateAuthority.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ComposerNetwork, LeavesComposerAloneWithoutAProxyOfTheAppsOwn)
{
    QTemporaryDir root;
    const test::TestCertificateAuthority authority;
    struct Case
    {
        const char *label;
        std::optional<NetworkSessionConfiguration> session;
    };
    const Case cases[] = {
        {"the build's hosts", std::nullopt},
        {"a shared session", NetworkSessionConfiguration::shared()},
        {"an authority without a proxy",
         NetworkSessionConfiguration::shared(authority.clientConfiguration())},
        {"no proxy at all", NetworkSessionConfiguration::shared(authority.clientConfiguration(),
                                                                QNetworkProxy(QNetworkProxy::NoProxy))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(ComposerNetwork::isDiverted(c.session));
        EXPECT_TRUE(ComposerNetwork::environment(c.session, DataRoot(root.path())).empty());
    }
    EXPECT_TRUE(QDir(root.path()).isEmpty()) << "nothing is written for Composer's own network";
}

TEST(ComposerNetwork, SendsComposerThroughTheProxyTrustingTheSessionsAuthorityAlone)
{
    QTemporaryDir root;
    const test::TestCertificateAuthority authority;
    const std::optional<NetworkSessionConfiguration> session = NetworkSessionConfiguration::shared(
        authority.clientConfiguration(), QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, 41234));
    ASSERT_TRUE(ComposerNetwork::isDiverted(session));

    const EnvironmentMap environment = ComposerNetwork::environment(session, DataRoot(root.path()));
    const QString folder = DataRoot(root.path()).tools() + u"/package-origin-composer"_s;
    for (const char *name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
        EXPECT_EQ(environment.at(QString::fromLatin1(name)), u"http://127.0.0.1:41234"_s) << name;
    }
    // A user's exception list must not let a request go past the host.
    EXPECT_EQ(environment.at(u"no_proxy"_s), QString());
    EXPECT_EQ(environment.at(u"NO_PROXY"_s), QString());
    EXPECT_EQ(environment.at(u"COMPOSER_CACHE_DIR"_s), folder + u"/cache"_s);
    EXPECT_TRUE(QFileInfo(folder + u"/cache"_s).isDir());

    const QString authorities = environment.at(u"COMPOSER_CAFILE"_s);
    EXPECT_EQ(authorities, folder + u"/authorities.pem"_s);
    QFile file(authorities);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), authority.certificate().toPem());
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(authorities).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
}

} // namespace
} // namespace kiv
