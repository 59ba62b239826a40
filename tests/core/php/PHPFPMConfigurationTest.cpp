#include "core/php/PHPFPMConfiguration.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString workersMessage =
    QStringLiteral("PHP-FPM needs 2–32 workers and a valid short Unix socket path.");
const QString pathMessage = QStringLiteral("Invalid PHP-FPM runtime path.");
const QString socket = QStringLiteral("/tmp/kiv-fpm-501/A-B/fpm.sock");
const QString pid = QStringLiteral("/tmp/kiv-fpm-501/A-B/fpm.pid");

QString rendering(const QString &socketPath, const QString &pidPath, int workers, bool onDemand = false)
{
    try {
        return PHPFPMConfiguration::pool(socketPath, pidPath, workers, onDemand);
    } catch (const KIVError &error) {
        return error.message();
    }
}

TEST(PHPFPMConfiguration, RendersTheForegroundPool)
{
    const QStringList dynamic = PHPFPMConfiguration::pool(socket, pid, 16, false).split(u'\n');
    ASSERT_EQ(dynamic.size(), 22);
    EXPECT_EQ(dynamic[0], QStringLiteral("[global]"));
    EXPECT_EQ(dynamic[4], QStringLiteral("pid = ") + pid);
    EXPECT_EQ(dynamic[7], QStringLiteral("listen = ") + socket);
    EXPECT_EQ(dynamic[9], QStringLiteral("pm = dynamic"));
    EXPECT_EQ(dynamic[10], QStringLiteral("pm.max_children = 16"));
    EXPECT_EQ(dynamic.last(), QStringLiteral("php_admin_value[error_log] = /dev/stderr"));

    const QStringList onDemand = PHPFPMConfiguration::pool(socket, pid, 2, true).split(u'\n');
    ASSERT_EQ(onDemand.size(), 20);
    EXPECT_EQ(onDemand[9], QStringLiteral("pm = ondemand"));
    EXPECT_EQ(onDemand[11], QStringLiteral("pm.process_idle_timeout = 10s"));

    for (const auto &[workers, spare] : {std::pair{2, 2}, {3, 3}, {4, 4}, {16, 4}}) {
        EXPECT_TRUE(PHPFPMConfiguration::pool(socket, pid, workers, false)
                        .contains(QStringLiteral("pm.max_spare_servers = %1\n").arg(spare)));
    }
}

TEST(PHPFPMConfiguration, RefusesWorkerCountsAndPathsItCannotWrite)
{
    const QString longest = QStringLiteral("/") + QString(97, u'a') + QStringLiteral(".sock");
    ASSERT_EQ(longest.size(), 103);
    struct Case
    {
        const char *label;
        QString socket;
        QString pid;
        int workers;
        QString expected; ///< empty: accepted
    };
    const Case cases[] = {
        {"two workers", socket, pid, 2, {}},
        {"32 workers", socket, pid, 32, {}},
        {"one worker", socket, pid, 1, workersMessage},
        {"33 workers", socket, pid, 33, workersMessage},
        {"socket of 103 bytes", longest, pid, 2, {}},
        {"socket of 104 bytes", longest + u'x', pid, 2, workersMessage},
        {"long and bad socket", longest + u' ', pid, 2, workersMessage},
        {"space", QStringLiteral("/tmp/a b/fpm.sock"), pid, 2, pathMessage},
        {"two dots", QStringLiteral("/tmp/fpm.sock.old"), pid, 2, pathMessage},
        {"dot in a folder", QStringLiteral("/tmp/a.b/fpm.sock"), pid, 2, pathMessage},
        {"empty", QString(), pid, 2, pathMessage},
        {"bad pid", socket, QStringLiteral("/tmp/fpm;pid"), 2, pathMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString result = rendering(c.socket, c.pid, c.workers);
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(result.startsWith(QStringLiteral("[global]"))) << result.toStdString();
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
}

} // namespace
} // namespace kiv
