// The engine update's order, output checks and restore, with Debian's PHP and PHP-FPM as the
// runtime that is test-started and steps that record what they did to a stand-in engine.
#include "core/runtimes/PHPEngineUpdate.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

QString debianPHPVersion()
{
    QProcess php;
    php.start(QStringLiteral("/usr/bin/php8.2"), {QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")});
    php.waitForFinished(10'000);
    return QString::fromUtf8(php.readAllStandardOutput());
}

/// What the steps did, in order, and which engine is "live".
struct Journal
{
    QStringList calls;
    QString engine = QStringLiteral("old");
};

class PHPEngineUpdateTest : public testing::Test
{
protected:
    PHPEngineUpdate::Steps steps()
    {
        PHPEngineUpdate::Steps steps;
        auto journal = m_journal;
        const bool restoreFails = m_restoreFails;
        steps.snapshot = [journal, restoreFails](const RuntimeInstallation &, const QString &) {
            journal->calls << QStringLiteral("snapshot");
            const QString recorded = journal->engine;
            return std::function<void()>([journal, recorded, restoreFails] {
                journal->calls << QStringLiteral("restore");
                if (restoreFails) {
                    throw KIVError(
                        QStringLiteral("The previous PHP engine could not be found for recovery."));
                }
                journal->engine = recorded;
            });
        };
        const QString kitFailure = m_kitFailure;
        steps.activateKit = [journal, kitFailure](RuntimeInstallation, std::optional<QString> package,
                                                  QString, PHPEngineUpdate::Progress progress,
                                                  CancellationToken) -> QCoro::Task<> {
            journal->calls << QStringLiteral("kit ") + package.value_or(QStringLiteral("(any)"));
            progress(QStringLiteral("Activating the PHP extension kit…"));
            if (!kitFailure.isEmpty()) {
                throw KIVError(kitFailure);
            }
            journal->engine = QStringLiteral("new");
            co_return;
        };
        const QString ini = m_ini;
        steps.prepareProfile = [journal, ini](RuntimeInstallation, QString,
                                              CancellationToken) -> QCoro::Task<EnvironmentMap> {
            journal->calls << QStringLiteral("profile");
            EnvironmentMap environment{{QStringLiteral("PHP_INI_SCAN_DIR"), QString()}};
            if (!ini.isEmpty()) {
                environment[QStringLiteral("PHPRC")] = ini;
            }
            co_return environment;
        };
        steps.enableBundledDefaults = [journal](RuntimeInstallation, QString,
                                                CancellationToken) -> QCoro::Task<> {
            journal->calls << QStringLiteral("defaults");
            co_return;
        };
        steps.fpmExecutable = [journal](const QString &) {
            journal->calls << QStringLiteral("fpm");
            return QStringLiteral("/usr/sbin/php-fpm8.2");
        };
        return steps;
    }

    QString update(const QString &version, std::optional<QString> package = QStringLiteral("php-8.2-a"))
    {
        const RuntimeInstallation runtime =
            RuntimeInstallation::make(RuntimeFamily::php, version, QStringLiteral("/usr/bin/php8.2"), "KIV");
        return test::awaitOutcome(PHPEngineUpdate::run(
            steps(), runtime, std::move(package), m_folder.path(), ProcessRunner::run,
            [this](const QString &text) { m_progress << text; }, m_cancelAfterKit));
    }

    QTemporaryDir m_folder;
    std::shared_ptr<Journal> m_journal = std::make_shared<Journal>();
    QStringList m_progress;
    QString m_kitFailure;
    QString m_ini;
    bool m_restoreFails = false;
    CancellationToken m_cancelAfterKit;
};

TEST_F(PHPEngineUpdateTest, KeepsTheNewEngineWhenPHPAndFPMStartWithTheProfile)
{
    EXPECT_EQ(update(debianPHPVersion()), "ok");
    EXPECT_EQ(m_journal->calls, (QStringList{"snapshot", "kit php-8.2-a", "profile", "defaults", "fpm"}));
    EXPECT_EQ(m_journal->engine, "new");
    EXPECT_EQ(m_progress, QStringList{"Activating the PHP extension kit…"});

    m_journal->calls.clear();
    EXPECT_EQ(update(debianPHPVersion(), std::nullopt), "ok");
    EXPECT_EQ(m_journal->calls.value(1), "kit (any)") << "no package stays no package";
}

TEST_F(PHPEngineUpdateTest, RestoresThePreviousEngineWhenAnyStepAfterTheSnapshotFails)
{
    const QString refused = QStringLiteral(
        "The updated PHP engine could not load your configuration. The previous engine will be restored.");
    const QString warningIni = m_folder.filePath(QStringLiteral("warning.ini"));
    QFile ini(warningIni);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("display_startup_errors=1\ndisplay_errors=stderr\nextension=/nonexistent/none.so\n");
    ini.close();
    const QString busy = QStringLiteral(
        "Extensions are already being prepared for this PHP version. Wait for that installation to finish.");

    struct Case
    {
        const char *label;
        QString version;
        QString kitFailure;
        QString ini;
        bool restoreFails;
        bool cancel;
        QString outcome;
    };
    const QString actual = debianPHPVersion();
    const Case cases[] = {
        {"another version reported", actual.left(actual.size() - 1), {}, {}, false, false, refused},
        {"warning at start-up", actual, {}, warningIni, false, false, refused},
        {"kit claimed elsewhere", actual, busy, {}, false, false, busy},
        {"cancelled after the kit", actual, {}, {}, false, true, "cancelled"},
        {"restore fails too",
         actual,
         {},
         warningIni,
         true,
         false,
         refused + "\nCould not restore the previous PHP engine: The previous PHP engine could not be found "
                   "for recovery."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_journal = std::make_shared<Journal>();
        m_kitFailure = c.kitFailure;
        m_ini = c.ini;
        m_restoreFails = c.restoreFails;
        m_cancelAfterKit = CancellationToken();
        if (c.cancel) {
            m_cancelAfterKit.cancel();
        }
        EXPECT_EQ(update(c.version), c.outcome);
        EXPECT_EQ(m_journal->calls.last(), "restore");
        EXPECT_EQ(m_journal->engine, c.restoreFails ? "new" : "old");
    }
}

} // namespace
} // namespace kiv
