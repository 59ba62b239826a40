#include "core/services/engines/ServicePackageExecutionIdentity.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class PackageIdentity : public testing::Test
{
protected:
    PackageIdentity()
    {
        m_runtime.root = m_root.filePath(u"tools/service-runtimes/redis/pkg/payload"_s);
        test::writeFile(m_root.filePath(u"tools/service-runtimes/redis/pkg/signed-receipt.json"_s), "{}");
        test::writeFile(m_runtime.root + u"/bin/redis-server"_s, "server", 0755);
        test::writeFile(m_runtime.root + u"/licenses/redis"_s, "licence");
    }
    ServicePackageExecutionIdentity::Fingerprint snapshot() const
    {
        return ServicePackageExecutionIdentity::snapshot(m_runtime, m_root.path());
    }

    QTemporaryDir m_root;
    PrebuiltServiceDownload::InstalledRuntime m_runtime;
};

TEST_F(PackageIdentity, ChangesWithEveryFileOfThePackage)
{
    const ServicePackageExecutionIdentity identity(m_runtime, m_root.path());
    EXPECT_EQ(identity.fingerprint().size(), 6U); // payload, receipt, two folders, two files
    EXPECT_NO_THROW(identity.requireUnchanged(u"changed"_s));

    const std::vector<std::function<void()>> changes = {
        [&] {
            const struct timeval times[2] = {{1, 0}, {2, 0}};
            ::utimes(QFile::encodeName(m_runtime.root + u"/licenses/redis"_s).constData(), times);
        },
        [&] { test::writeFile(m_runtime.root + u"/bin/extra"_s, "x"); },
        [&] { QFile::remove(m_runtime.root + u"/bin/extra"_s); },
        [&] {
            test::writeFile(m_root.filePath(u"tools/service-runtimes/redis/pkg/signed-receipt.json"_s),
                            "{ }");
        },
    };
    ServicePackageExecutionIdentity::Fingerprint before = snapshot();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        const ServicePackageExecutionIdentity::Fingerprint after = snapshot();
        EXPECT_NE(after, before) << "change " << i;
        before = after;
    }
    EXPECT_THROW(identity.requireUnchanged(u"changed"_s), KIVError);
}

TEST_F(PackageIdentity, RefusesLinksAndAMissingReceipt)
{
    ASSERT_TRUE(QFile::link(u"/bin/sh"_s, m_runtime.root + u"/bin/sh"_s));
    EXPECT_THROW(snapshot(), KIVError);
    QFile::remove(m_runtime.root + u"/bin/sh"_s);
    EXPECT_NO_THROW(snapshot());
    QFile::remove(m_root.filePath(u"tools/service-runtimes/redis/pkg/signed-receipt.json"_s));
    EXPECT_THROW(snapshot(), KIVError);
}

} // namespace
} // namespace kiv
