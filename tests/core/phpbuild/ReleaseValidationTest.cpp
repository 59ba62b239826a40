#include "core/phpbuild/ReleaseValidation.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QString debianExtension(const QString &name)
{
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/php8.2"),
                {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("echo PHP_EXTENSION_DIR;")});
    EXPECT_TRUE(probe.waitForFinished(30'000));
    return QString::fromUtf8(probe.readAllStandardOutput()) + QLatin1Char('/') + name + QStringLiteral(".so");
}

QString functionFailure(const QString &php, const std::map<QString, QString> &modules)
{
    try {
        syncWait(ReleaseValidation::requireExtensionFunctions(php, modules, {}, {}));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

TEST(ReleaseValidation, ProfileCaptureNeedsTheDebuggerProfileAndTheSPXReportWhenSPXRan)
{
    struct Case
    {
        const char *label;
        QStringList names;
        bool withSPX;
        bool captured;
    };
    const QString profile = QStringLiteral("cachegrind.out.4711");
    const Case cases[] = {
        {"nothing written", {}, false, false},
        {"the debugger's profile", {profile}, false, true},
        {"only an SPX report", {QStringLiteral("spx-full-1.json")}, true, false},
        {"no SPX report", {profile}, true, false},
        {"a compressed SPX report", {profile, QStringLiteral("spx-full-1.json.gz")}, true, false},
        {"both", {profile, QStringLiteral("spx-full-x.json")}, true, true},
        {"another name", {QStringLiteral("cachegrind.out")}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ReleaseValidation::hasProfileCapture(c.names, c.withSPX), c.captured);
    }
}

TEST(ReleaseValidation, SharedExtensionsDoRealWork)
{
    QTemporaryDir folder;
    // Debian's PHP has sodium built in: its module argument becomes a harmless setting.
    const QString php = folder.filePath(QStringLiteral("php"));
    test::writeFile(php,
                    "#!/bin/sh\n"
                    "for argument; do\n"
                    "  shift\n"
                    "  case \"$argument\" in extension=*/sodium.so) argument=kiv.sodium=built-in ;; esac\n"
                    "  set -- \"$@\" \"$argument\"\n"
                    "done\n"
                    "exec /usr/bin/php8.2 \"$@\"\n",
                    0755);
    const QString intl = debianExtension(QStringLiteral("intl"));
    const QString sodium = folder.filePath(QStringLiteral("sodium.so"));
    const QString xdebug = debianExtension(QStringLiteral("xdebug"));
    EXPECT_EQ(functionFailure(php, {{QStringLiteral("intl"), intl},
                                    {QStringLiteral("sodium"), sodium},
                                    {QStringLiteral("xdebug"), xdebug}}),
              QString());
    EXPECT_EQ(functionFailure(php, {{QStringLiteral("sodium"), sodium}}), QString());
    EXPECT_EQ(functionFailure(php, {{QStringLiteral("intl"), intl}}), QString());
    EXPECT_EQ(functionFailure(QStringLiteral("/nonexistent/php"), {{QStringLiteral("xdebug"), xdebug}}),
              QString())
        << "a release without intl and sodium has nothing to run";

    // With both modules the check is one fixed script after the two module arguments.
    const QString recording = folder.filePath(QStringLiteral("recording-php"));
    test::writeFile(recording,
                    QStringLiteral("#!/bin/sh\n"
                                   "printf '%s|' \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" > %1/head\n"
                                   "printf '%s' \"$7\" > %1/script\n"
                                   "printf 'intl+sodium verified'\n")
                        .arg(folder.path())
                        .toUtf8(),
                    0755);
    EXPECT_EQ(
        functionFailure(recording, {{QStringLiteral("intl"), intl}, {QStringLiteral("sodium"), sodium}}),
        QString());
    QFile head(folder.filePath(QStringLiteral("head")));
    ASSERT_TRUE(head.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(head.readAll()),
              QStringLiteral("-n|-d|extension=%1|-d|extension=%2|-r|").arg(intl, sodium));
    QFile script(folder.filePath(QStringLiteral("script")));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QByteArray text = script.readAll();
    EXPECT_EQ(text.size(), 543);
    EXPECT_EQ(text.count('\n'), 5);
    EXPECT_TRUE(text.endsWith("\necho 'intl+sodium verified';"));

    struct Case
    {
        const char *label;
        const char *program;
    };
    const Case cases[] = {
        {"a line feed after the marker", "printf 'intl+sodium verified\\n'"},
        {"a warning on standard error", "printf 'intl+sodium verified'; printf 'Deprecated: x' >&2"},
        {"another marker", "printf 'intl verified'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString fake =
            folder.filePath(QString::fromLatin1(c.label).replace(QLatin1Char(' '), QLatin1Char('-')));
        test::writeFile(fake, QByteArray("#!/bin/sh\n") + c.program + "\n", 0755);
        EXPECT_EQ(functionFailure(fake, {{QStringLiteral("intl"), intl}, {QStringLiteral("sodium"), sodium}}),
                  QStringLiteral("Release extension functionality failed."));
    }
}

} // namespace
} // namespace kiv
