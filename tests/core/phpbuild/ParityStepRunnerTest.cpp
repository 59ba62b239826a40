#include "core/phpbuild/ParityStepRunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SyncWait.h"

namespace kiv {
namespace {

QByteArray stepRunnerFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

TEST(ParityStepRunner, NumbersNamesAndLogsEveryStepBeforeJudgingItsStatus)
{
    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("build-gettext"));
    QDir().mkpath(folder);
    ParityStepRunner runner(work.path(), {{QStringLiteral("LIBS"), QStringLiteral("-lbase")}});
    KIVPaths::ensureDirectory(runner.logFolder());
    const auto shell = [&](const QString &script, const EnvironmentMap &extra, bool allowFailure) {
        return syncWait(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, folder, extra,
                                   allowFailure, {}));
    };
    const auto failure = [&](const QString &script) {
        try {
            shell(script, {}, false);
        } catch (const KIVError &error) {
            return error.message();
        }
        return QString();
    };

    shell(QStringLiteral("true"), {}, false);
    EXPECT_EQ(stepRunnerFile(work.filePath(QStringLiteral("parity-logs/1-build-gettext-sh.log"))), "\n")
        << "numbered from 1, the log holds both streams even when both are empty";

    shell(QStringLiteral("printf '%s' \"$LIBS\"; printf err >&2"),
          {{QStringLiteral("LIBS"), QStringLiteral("-lstep")}}, false);
    EXPECT_EQ(stepRunnerFile(work.filePath(QStringLiteral("parity-logs/2-build-gettext-sh.log"))),
              "-lstep\nerr")
        << "an extra variable wins for its own step";

    const ProcessResult allowed = shell(QStringLiteral("echo made; exit 2"), {}, true);
    EXPECT_EQ(allowed.exitCode, 2) << "with allow-failure the caller judges the status";
    EXPECT_EQ(allowed.stdout, QStringLiteral("made\n"));
    EXPECT_EQ(stepRunnerFile(work.filePath(QStringLiteral("parity-logs/3-build-gettext-sh.log"))),
              "made\n\n");

    // Ten thousand characters of output: the message carries only the last 6,000, the log all.
    const QString loud = failure(QStringLiteral("head -c 4000 /dev/zero | tr '\\0' a >&2; "
                                                "head -c 6000 /dev/zero | tr '\\0' b >&2; exit 2"));
    EXPECT_EQ(loud, QStringLiteral("PHP library preparation failed during 4-build-gettext-sh.\n") +
                        QString(6'000, QLatin1Char('b')));
    EXPECT_EQ(stepRunnerFile(work.filePath(QStringLiteral("parity-logs/4-build-gettext-sh.log"))).size(),
              1 + 10'000);

    EXPECT_EQ(failure(QStringLiteral("echo out; echo err >&2; printf '%s' \"$LIBS\" >&2; exit 1")),
              QStringLiteral("PHP library preparation failed during 5-build-gettext-sh.\nout\n\nerr\n-lbase"))
        << "a short output is carried whole, and the next step sees the build environment unchanged";
    EXPECT_EQ(runner.stepCount(), 5);
}

TEST(ParityStepRunner, PassesOnARunThatCannotStartWithoutALog)
{
    QTemporaryDir work;
    ParityStepRunner runner(work.path(), {});
    KIVPaths::ensureDirectory(runner.logFolder());
    EXPECT_ANY_THROW(syncWait(
        runner.run(work.filePath(QStringLiteral("missing/configure")), {}, work.path(), {}, true, {})));
    EXPECT_TRUE(QDir(runner.logFolder()).isEmpty());
    EXPECT_EQ(runner.stepCount(), 1) << "the failed start still took its number";
}

} // namespace
} // namespace kiv
