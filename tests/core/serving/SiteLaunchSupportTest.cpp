#include "core/serving/SiteLaunchSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/PendingCleanups.h"
#include "core/serving/SiteOwnedProcess.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using SiteLaunchSupport::SiteProcessRole;

TEST(SiteLaunchSupport, ExitMessagesQuoteTheEndOfTheOutput)
{
    struct Case
    {
        const char *label;
        SiteProcessRole role;
        std::int32_t status;
        QString output;
        QString message;
    };
    const QString longOutput = QString(500, QLatin1Char('a')) + QString(1'800, QLatin1Char('b'));
    const Case cases[] = {
        {"server, no output", SiteProcessRole::server, 1, QString(),
         QStringLiteral("The site server exited (1). See the site log.")},
        {"server, blank output", SiteProcessRole::server, 1, QStringLiteral(" \n\n"),
         QStringLiteral("The site server exited (1). See the site log.")},
        {"server, one word", SiteProcessRole::server, 1, QStringLiteral("boom\n\n\n"),
         QStringLiteral("The site server exited (1).\nboom")},
        {"server, long output", SiteProcessRole::server, 255, longOutput,
         QStringLiteral("The site server exited (255).\n") + QString(1'800, QLatin1Char('b'))},
        {"proxy, no output", SiteProcessRole::httpsProxy, 2, QString(),
         QStringLiteral("HTTPS proxy exited (2). ")},
        {"proxy, long output", SiteProcessRole::httpsProxy, 2, longOutput + QStringLiteral("\n"),
         QStringLiteral("HTTPS proxy exited (2). ") + QString(1'199, QLatin1Char('b')) +
             QStringLiteral("\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.role == SiteProcessRole::server
                      ? SiteLaunchSupport::serverExitMessage(c.status, c.output)
                      : SiteLaunchSupport::httpsProxyExitMessage(c.status, c.output),
                  c.message);
    }
}

TEST(SiteLaunchSupport, AnExitHandlerReportsWhileItsManagerLivesAndQuotesNothingOfAGoneProcess)
{
    auto manager = std::make_unique<QObject>();
    QStringList reported;
    for (const SiteProcessRole role : {SiteProcessRole::server, SiteProcessRole::httpsProxy}) {
        SiteLaunchSupport::exitHandler(role, manager.get(), nullptr,
                                       [&reported](const QString &message) { reported.append(message); })(7);
    }
    EXPECT_EQ(reported, QStringList({QStringLiteral("The site server exited (7). See the site log."),
                                     QStringLiteral("HTTPS proxy exited (7). ")}));
    const auto handler =
        SiteLaunchSupport::exitHandler(SiteProcessRole::server, manager.get(), nullptr,
                                       [&reported](const QString &message) { reported.append(message); });
    manager.reset();
    handler(1);
    EXPECT_EQ(reported.size(), 2);
}

class SiteLaunchSupportRuntime : public testing::Test
{
protected:
    /// A stand-in runtime that prints `version` for "--version".
    QString runtime(const QString &name, const QByteArray &version, int exitCode = 0)
    {
        const QString path = folder.filePath(name);
        test::writeFile(
            path, "#!/bin/sh\nprintf '%s' '" + version + "'\nexit " + QByteArray::number(exitCode) + "\n",
            0755);
        return path;
    }

    std::optional<QString> refusal(const QString &executable, std::optional<QString> version,
                                   const QString &family)
    {
        try {
            syncWait(SiteLaunchSupport::validateRuntime(executable, std::move(version), family, {},
                                                        CancellationToken()));
            return std::nullopt;
        } catch (const KIVError &error) {
            return error.message();
        }
    }

    test::TemporaryDataRoot root;
    QTemporaryDir folder;
};

TEST_F(SiteLaunchSupportRuntime, ThePinnedVersionMustStartTheOutputOrFollowPHP)
{
    struct Case
    {
        const char *output;
        const char *family;
        const char *pin;
        bool accepted;
    };
    const Case cases[] = {
        {"PHP 8.3.12 (cli) (built: Jan 1 2025)\n", "PHP", "8.3", true},
        {"PHP 8.30.1 (cli)\n", "PHP", "8.3", false},
        {"PHP 8.3\n", "PHP", "8.3", true},
        {"v20.11.1\n", "Node.js", "20", true},
        {"v20.11.1\n", "Node.js", "v20", true},
        {"v21.0.0\n", "Node.js", "20", false},
        {"  20-beta", "Node.js", "20", true},
        {"node 20.1.0", "Node.js", "20", false},
        {"PHP 8.3.1", "PHP", "8.3+", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const QString family = QString::fromLatin1(c.family);
        const std::optional<QString> refused =
            refusal(runtime(QStringLiteral("runtime"), c.output), QString::fromLatin1(c.pin), family);
        if (c.accepted) {
            EXPECT_FALSE(refused.has_value()) << refused.value_or(QString()).toStdString();
        } else {
            EXPECT_EQ(
                refused,
                QStringLiteral("This site is pinned to %1 %2. Select that installed version in Runtimes or "
                               "change the site's pin.")
                    .arg(family, QString::fromLatin1(c.pin)));
        }
    }
}

TEST_F(SiteLaunchSupportRuntime, AMissingRuntimeIsRefusedWithOrWithoutAPin)
{
    const QString gone = folder.filePath(QStringLiteral("gone"));
    const QString notExecutable = folder.filePath(QStringLiteral("plain"));
    test::writeFile(notExecutable, "x", 0644);
    for (const QString &path : {gone, notExecutable, folder.path()}) {
        for (const std::optional<QString> &pin :
             {std::optional<QString>(), std::optional<QString>(QStringLiteral("8.3"))}) {
            EXPECT_EQ(refusal(path, pin, QStringLiteral("PHP")),
                      QStringLiteral("The selected PHP runtime is no longer installed."));
        }
    }
    // Without a pin the version is never asked: this program would fail the run.
    EXPECT_FALSE(
        refusal(runtime(QStringLiteral("failing"), "", 3), std::nullopt, QStringLiteral("PHP")).has_value());
    EXPECT_FALSE(
        refusal(runtime(QStringLiteral("failing"), "", 3), QString(), QStringLiteral("PHP")).has_value());
    EXPECT_EQ(
        refusal(runtime(QStringLiteral("failing"), "", 3), QStringLiteral("8.3"), QStringLiteral("PHP")),
        QStringLiteral("The command exited with status 3."));
}

TEST(SiteLaunchSupport, OnlyAnExistingReadableFolderIsAProjectFolder)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("file"));
    test::writeFile(file, "x");
    const QString link = folder.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(folder.path(), link));
    const QString refused = QStringLiteral("Choose an existing, readable project folder.");
    EXPECT_NO_THROW(SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(folder.path())));
    EXPECT_NO_THROW(SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(link)));
    for (const QUrl &url :
         {QUrl::fromLocalFile(file), QUrl::fromLocalFile(folder.filePath(QStringLiteral("missing"))),
          QUrl(QStringLiteral("https://example.com/")), QUrl()}) {
        try {
            SiteLaunchSupport::validateDirectory(url);
            ADD_FAILURE() << url.toString().toStdString();
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(), refused);
        }
    }
}

TEST(SiteLaunchSupport, AnUnreadableFolderIsNoProjectFolder)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir folder;
    const QString locked = folder.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkdir(locked));
    ASSERT_TRUE(QFile::setPermissions(locked, QFile::WriteOwner | QFile::ExeOwner));
    EXPECT_THROW(SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(locked)), KIVError);
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(SiteLaunchSupport, StoredFolderPathsAreResolvedWithoutATrailingSlash)
{
    QTemporaryDir folder;
    const QString real = QFileInfo(folder.path()).canonicalFilePath();
    QDir(real).mkpath(QStringLiteral("sites"));
    ASSERT_TRUE(QFile::link(real + QStringLiteral("/sites"), real + QStringLiteral("/alias")));
    const std::set<QString> normalized = SiteLaunchSupport::normalizedFolderPaths({
        real + QStringLiteral("/sites/"),
        real + QStringLiteral("/alias"),
        real + QStringLiteral("/sites/../sites"),
        real + QStringLiteral("/missing/"),
    });
    const std::set<QString> expected{real + QStringLiteral("/sites"), real + QStringLiteral("/missing")};
    EXPECT_EQ(normalized, expected);
}

TEST(SiteLaunchSupport, WaitingForCleanUpReturnsAtOnceWhenNothingIsPending)
{
    PendingCleanups phpCleanups;
    ASSERT_FALSE(SiteOwnedProcess::hasPendingStops());
    syncWait(SiteLaunchSupport::waitForProcessCleanup(&phpCleanups));
    SUCCEED();
}

} // namespace
} // namespace kiv
