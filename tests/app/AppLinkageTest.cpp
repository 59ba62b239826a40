// The app loads Qt WebEngine only with its web engine module, so an app that shows no web page
// never pays for it: neither the app nor a program built on the app's library needs it.
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// The libraries the ELF file at `path` names as needed, read from its dynamic section.
QStringList neededLibraries(const QString &path)
{
    QProcess readelf;
    readelf.start(u"readelf"_s, {u"--dynamic"_s, u"--wide"_s, path});
    EXPECT_TRUE(readelf.waitForFinished(30'000));
    EXPECT_EQ(readelf.exitCode(), 0) << readelf.readAllStandardError().toStdString();
    QStringList needed;
    static const QRegularExpression entry(uR"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])"_s);
    for (auto match = entry.globalMatch(QString::fromUtf8(readelf.readAllStandardOutput())); match.hasNext();) {
        needed << match.next().captured(1);
    }
    return needed;
}

bool namesWebEngine(const QStringList &libraries)
{
    return std::any_of(libraries.cbegin(), libraries.cend(),
                       [](const QString &library) { return library.startsWith(u"libQt6WebEngine"_s); });
}

TEST(AppLinkage, OnlyTheWebEngineModuleNeedsQtWebEngine)
{
    const QStringList app = neededLibraries(QString::fromUtf8(KIV_APP_PROGRAM));
    EXPECT_TRUE(app.contains(u"libQt6Widgets.so.6"_s)) << app.join(u' ').toStdString();
    EXPECT_FALSE(namesWebEngine(app)) << app.join(u' ').toStdString();
    // This program links the app's library as the app does.
    const QStringList tests = neededLibraries(u"/proc/self/exe"_s);
    EXPECT_FALSE(tests.isEmpty());
    EXPECT_FALSE(namesWebEngine(tests)) << tests.join(u' ').toStdString();
    const QStringList module = neededLibraries(QString::fromUtf8(KIV_WEB_MODULE));
    EXPECT_TRUE(module.contains(u"libQt6WebEngineWidgets.so.6"_s)) << module.join(u' ').toStdString();
}

} // namespace
} // namespace kiv
