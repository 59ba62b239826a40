// The app's own update end to end: a real caddy serves a signed feed and archive over HTTPS with
// a certificate of a test authority under the feed host's real name; the updater checks, refuses
// what it must, and installs an accepted release by swapping the installed folder, relaunching
// only after the shut-down it waits for has ended every child process.
#include "core/upgrades/app/NativeAppUpdater.h"

#include <sys/wait.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <qcoro/qcoroprocess.h>

#include <gtest/gtest.h>

#include "core/foundation/KIVAppUpdatePolicy.h"
#include "core/foundation/Sha256.h"
#include "core/upgrades/app/AppUpdateFeed.h"
#include "fixtures/ConnectForwarder.h"
#include "package-kit/TestCertificateAuthority.h"
#include "package-kit/TestSigningKey.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString caddy = u"/usr/bin/caddy"_s;

/// The process identifiers listed in /proc/self/task/*/children.
QList<QByteArray> childProcesses()
{
    QList<QByteArray> result;
    QDirIterator tasks(u"/proc/self/task"_s, QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile children(tasks.next() + u"/children"_s);
        if (children.open(QIODevice::ReadOnly)) {
            for (const QByteArray &pid : children.readAll().simplified().split(' ')) {
                if (!pid.isEmpty()) {
                    result.push_back(pid);
                }
            }
        }
    }
    return result;
}

/// A stand-in for the app's shut-down: ends the child process the "app" runs and waits for it.
QCoro::Task<> shutDown(QProcess *child, bool *ended)
{
    child->terminate();
    co_await qCoro(child).waitForFinished(std::chrono::seconds(10));
    *ended = true;
}

class AppUpdateInstall : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(caddy).isExecutable()) {
            GTEST_SKIP() << "caddy is needed";
        }
        m_served = m_folder.filePath(u"served"_s);
        m_prefix = m_folder.filePath(u"installed/kiv"_s);
        test::writeFile(m_prefix + u"/bin/KIV"_s, "#!/bin/sh\necho old\n", 0755);
        test::writeFile(m_prefix + u"/share/kiv/version"_s, "1.0.0");
        startCaddy();
        m_forwarder = std::make_unique<test::ConnectForwarder>(m_caddyPort);
        m_session =
            NetworkSessionConfiguration::shared(m_authority.clientConfiguration(), m_forwarder->proxy());
    }

    void TearDown() override
    {
        if (m_caddy.state() != QProcess::NotRunning) {
            m_caddy.terminate();
            m_caddy.waitForFinished(10'000);
        }
    }

    void startCaddy()
    {
        const QString host = KIVAppUpdatePolicy::feedURL().host();
        const test::TestCertificateAuthority::Issued issued = m_authority.issueServerCertificate({host});
        test::writeFile(m_folder.filePath(u"caddy/cert.pem"_s), issued.certificate.toPem());
        test::writeFile(m_folder.filePath(u"caddy/key.pem"_s), issued.key.toPem(), 0600);
        m_caddyPort = test::freeLoopbackPort();
        const QString config =
            QStringLiteral("{\n\tadmin off\n\tauto_https off\n}\n"
                           "https://%1:%2 {\n\tbind 127.0.0.1\n\ttls %3 %4\n"
                           "\troot * %5\n\tfile_server\n}\n")
                .arg(host)
                .arg(m_caddyPort)
                .arg(m_folder.filePath(u"caddy/cert.pem"_s), m_folder.filePath(u"caddy/key.pem"_s), m_served);
        test::writeFile(m_folder.filePath(u"caddy/Caddyfile"_s), config.toUtf8());
        QDir().mkpath(m_served);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, m_folder.filePath(u"caddy"_s));
        environment.insert(u"XDG_DATA_HOME"_s, m_folder.filePath(u"caddy/data"_s));
        environment.insert(u"XDG_CONFIG_HOME"_s, m_folder.filePath(u"caddy/config"_s));
        m_caddy.setProcessEnvironment(environment);
        m_caddy.start(caddy, {u"run"_s, u"--config"_s, m_folder.filePath(u"caddy/Caddyfile"_s),
                              u"--adapter"_s, u"caddyfile"_s});
        ASSERT_TRUE(m_caddy.waitForStarted(10'000));
        ASSERT_TRUE(test::waitUntil(
            [this] {
                if (m_caddy.state() == QProcess::NotRunning) {
                    return true;
                }
                QTcpSocket probe;
                probe.connectToHost(u"127.0.0.1"_s, m_caddyPort);
                return probe.waitForConnected(100);
            },
            std::chrono::seconds(15)));
        ASSERT_EQ(m_caddy.state(), QProcess::Running) << m_caddy.readAllStandardError().toStdString();
    }

    /// Publishes a release of `version` and `build` whose archive holds a new `bin/KIV`, and a
    /// feed offering it; `edit` may change the feed item before it is signed or written.
    AppUpdateItem publish(const QString &version, const QString &build,
                          const std::function<void(AppUpdateItem &)> &beforeSigning = {},
                          const std::function<void(AppUpdateItem &)> &afterSigning = {})
    {
        const QByteArray archive = test::gzipTarArchive({
            {.name = "bin/", .type = test::TarEntry::Type::Directory, .mode = 0755},
            {.name = "bin/KIV", .content = "#!/bin/sh\necho new\n", .mode = 0755},
            {.name = "share/kiv/version", .content = version.toUtf8()},
        });
        const QString digest = Sha256::hexDigest(archive);
        const QString path = u"/releases/app/"_s + version + u'/' + build + u'/' + digest + u"/KIV.dmg"_s;
        test::writeFile(m_served + path, archive);
        AppUpdateItem item{
            .archiveURL = u"https://"_s + KIVAppUpdatePolicy::feedURL().host() + path,
            .installationType = u"application"_s,
            .displayVersion = version,
            .buildVersion = build,
            .length = static_cast<std::uint64_t>(archive.size()),
        };
        if (beforeSigning) {
            beforeSigning(item);
        }
        item.signature = m_key.sign(AppUpdateFeed::signedStatement(item));
        if (afterSigning) {
            afterSigning(item);
        }
        const QByteArray feed = "<?xml version=\"1.0\"?>\n<feed>\n  <item>\n    <version>" +
                                item.displayVersion.toUtf8() + "</version>\n    <build>" +
                                item.buildVersion.toUtf8() + "</build>\n    <archive url=\"" +
                                item.archiveURL->toUtf8() + "\" length=\"" +
                                QByteArray::number(static_cast<qulonglong>(item.length)) + "\" signature=\"" +
                                item.signature.toBase64() + "\"/>\n  </item>\n</feed>\n";
        test::writeFile(m_served + KIVAppUpdatePolicy::feedURL().path(), feed);
        return item;
    }

    std::unique_ptr<NativeAppUpdater> makeUpdater(SoftwareUpdater::InstallChoice choice)
    {
        auto updater = std::make_unique<NativeAppUpdater>(NativeAppUpdater::Settings{
            .shortVersion = u"1.0.0"_s,
            .buildVersion = u"1"_s,
            .updater = {
                .publicKey = m_key.publicKey(),
                .session = m_session,
                .installPrefix = m_prefix,
                .currentBuild = 1,
                .askToInstall = [choice](AppUpdateItem) -> QCoro::Task<SoftwareUpdater::InstallChoice> {
                    return [](SoftwareUpdater::InstallChoice answer)
                               -> QCoro::Task<SoftwareUpdater::InstallChoice> { co_return answer; }(choice);
                },
                .relaunch = [this](const QString &program) { m_relaunched.push_back(program); },
            },
        });
        updater->updater().setAutomaticallyChecksForUpdates(false);
        return updater;
    }

    void checkAndWait(NativeAppUpdater &updater)
    {
        updater.check();
        ASSERT_TRUE(updater.isStarted()) << updater.error().value_or(QString()).toStdString();
        test::awaitWithin(updater.updater().waitForCycle());
        test::waitUntil([] { return false; }, std::chrono::milliseconds(20)); // the mirror's turn
    }

    QByteArray installedProgram() const
    {
        QFile file(m_prefix + u"/bin/KIV"_s);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    /// Entries beside the installation other than the installation itself.
    QStringList leftovers() const
    {
        return QDir(m_folder.filePath(u"installed"_s))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            .filter(QRegularExpression(u"^(?!kiv$)"_s));
    }

    QTemporaryDir m_folder;
    QString m_served;
    QString m_prefix;
    test::TestSigningKey m_key;
    test::TestCertificateAuthority m_authority;
    QProcess m_caddy;
    quint16 m_caddyPort = 0;
    std::unique_ptr<test::ConnectForwarder> m_forwarder;
    NetworkSessionConfiguration m_session;
    QStringList m_relaunched;
};

TEST_F(AppUpdateInstall, AValidFeedOffersTheNewerVersionAndOlderOrEqualBuildsAreNot)
{
    publish(u"2.0.0"_s, u"57"_s);
    std::unique_ptr<NativeAppUpdater> updater = makeUpdater(SoftwareUpdater::InstallChoice::later);
    checkAndWait(*updater);
    EXPECT_EQ(updater->availableVersion(), u"2.0.0 (57)"_s);
    EXPECT_FALSE(updater->error()) << "choosing later is no failure: " << updater->error()->toStdString();
    EXPECT_FALSE(updater->isChecking());
    EXPECT_TRUE(updater->checkedAt());
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
    EXPECT_GE(m_forwarder->connectCount(), 1) << "the feed came through caddy";

    publish(u"1.0.0"_s, u"1"_s);
    checkAndWait(*updater);
    EXPECT_FALSE(updater->availableVersion());
    EXPECT_EQ(updater->resultMessage(), u"KIV is up to date."_s);
}

TEST_F(AppUpdateInstall, RefusesABadSignatureAnUpperCaseDigestAndAForeignPortAndInstallsNothing)
{
    const QString notSigned =
        u"KIV\u2019s update is not signed with KIV\u2019s key. Nothing was installed."_s;
    struct Case
    {
        const char *label;
        std::function<void(AppUpdateItem &)> beforeSigning;
        std::function<void(AppUpdateItem &)> afterSigning;
        QString error;
    };
    const Case cases[] = {
        {"bad signature", {}, [](AppUpdateItem &item) { item.length += 1; }, notSigned},
        {"upper-case digest",
         [](AppUpdateItem &item) {
             const QString digest = *AppUpdateFeed::archiveDigest(item);
             item.archiveURL->replace(digest, digest.toUpper());
         },
         {},
         NativeAppUpdater::refusedRelease},
        {"foreign port",
         [](AppUpdateItem &item) {
             item.archiveURL->replace(KIVAppUpdatePolicy::feedURL().host() + u'/',
                                      KIVAppUpdatePolicy::feedURL().host() + u":8443/"_s);
         },
         {},
         NativeAppUpdater::refusedRelease},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        publish(u"2.0.0"_s, u"57"_s, c.beforeSigning, c.afterSigning);
        std::unique_ptr<NativeAppUpdater> updater = makeUpdater(SoftwareUpdater::InstallChoice::install);
        checkAndWait(*updater);
        EXPECT_EQ(updater->error(), c.error);
        EXPECT_FALSE(updater->availableVersion());
        EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
        EXPECT_EQ(leftovers(), QStringList()) << "nothing was staged";
        EXPECT_TRUE(m_relaunched.isEmpty());
    }
}

TEST_F(AppUpdateInstall, AnAcceptedUpdateReplacesTheInstallationAndRelaunchesOnlyAfterShutDown)
{
    publish(u"2.0.0"_s, u"57"_s);
    // The "app" runs a child process that its shut-down stops.
    QProcess child;
    child.start(u"/bin/sleep"_s, {u"600"_s});
    ASSERT_TRUE(child.waitForStarted(10'000));
    bool shutDownEnded = false;
    struct Seen
    {
        bool shutDownEnded = false;
        QList<QByteArray> children;
        QByteArray program;
    };
    std::optional<Seen> atRelaunch;
    const qint64 caddyID = m_caddy.processId();
    // The real relaunch is replaced by a look at the moment it would happen.
    auto updater = std::make_unique<NativeAppUpdater>(NativeAppUpdater::Settings{
        .shortVersion = u"1.0.0"_s,
        .buildVersion = u"1"_s,
        .updater = {
            .publicKey = m_key.publicKey(),
            .session = m_session,
            .installPrefix = m_prefix,
            .currentBuild = 1,
            .askToInstall = [](AppUpdateItem) -> QCoro::Task<SoftwareUpdater::InstallChoice> {
                return []() -> QCoro::Task<SoftwareUpdater::InstallChoice> {
                    co_return SoftwareUpdater::InstallChoice::install;
                }();
            },
            .relaunch =
                [&](const QString &program) {
                    QFile file(program);
                    file.open(QIODevice::ReadOnly);
                    QList<QByteArray> children = childProcesses();
                    children.removeAll(QByteArray::number(caddyID));
                    atRelaunch = Seen{shutDownEnded, children, file.readAll()};
                },
        },
    });
    updater->updater().setAutomaticallyChecksForUpdates(false);
    updater->setPrepareForRelaunch([&child, &shutDownEnded] { return shutDown(&child, &shutDownEnded); });

    checkAndWait(*updater);
    EXPECT_FALSE(updater->error()) << updater->error()->toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return atRelaunch.has_value(); })) << "the accepted update relaunches";
    EXPECT_TRUE(atRelaunch->shutDownEnded) << "the relaunch waited for the shut-down";
    EXPECT_TRUE(atRelaunch->children.isEmpty()) << "no child process is left but the test's caddy";
    EXPECT_EQ(atRelaunch->program, "#!/bin/sh\necho new\n") << "the new program is in place when it starts";
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho new\n");
    QFile version(m_prefix + u"/share/kiv/version"_s);
    ASSERT_TRUE(version.open(QIODevice::ReadOnly));
    EXPECT_EQ(version.readAll(), "2.0.0");
    EXPECT_EQ(leftovers(), QStringList()) << "the old installation and the download are gone";
}

} // namespace
} // namespace kiv
