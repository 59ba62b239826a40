// The app loads Qt WebEngine only with its web engine module, so an app that shows no web page
// never pays for it: neither the app nor a program built on the app's library needs it. The same
// holds for OpenSSL, libsecret and libarchive, which come with modules of their own, while the
// privileged helper set-up links OpenSSL in and opens no module.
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
    for (auto match = entry.globalMatch(QString::fromUtf8(readelf.readAllStandardOutput()));
         match.hasNext();) {
        needed << match.next().captured(1);
    }
    return needed;
}

bool names(const QStringList &libraries, const QString &prefix)
{
    return std::any_of(libraries.cbegin(), libraries.cend(),
                       [&prefix](const QString &library) { return library.startsWith(prefix); });
}

bool namesWebEngine(const QStringList &libraries)
{
    return names(libraries, u"libQt6WebEngine"_s);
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

TEST(AppLinkage, OpenSslLibsecretAndLibarchiveComeWithTheirModulesAndTheHelperSetUpLinksOpenSsl)
{
    const QStringList libraries{u"libcrypto.so"_s, u"libsecret-1.so"_s, u"libarchive.so"_s};
    struct Case
    {
        const char *program;
        QString path;
        QStringList needs; ///< of `libraries`; needing none of the others
    };
    const Case cases[] = {
        {"app", QString::fromUtf8(KIV_APP_PROGRAM), {}},
        {"cryptography module", QString::fromUtf8(KIV_OPENSSL_MODULE), {u"libcrypto.so"_s}},
        {"keyring module", QString::fromUtf8(KIV_LIBSECRET_MODULE), {u"libsecret-1.so"_s}},
        {"archive module", QString::fromUtf8(KIV_LIBARCHIVE_MODULE), {u"libarchive.so"_s}},
        {"helper set-up, run as root", QString::fromUtf8(KIV_HELPER_SETUP_PROGRAM), {u"libcrypto.so"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const QStringList needed = neededLibraries(c.path);
        ASSERT_FALSE(needed.isEmpty());
        for (const QString &library : libraries) {
            EXPECT_EQ(names(needed, library), c.needs.contains(library))
                << library.toStdString() << " in " << needed.join(u' ').toStdString();
        }
        EXPECT_FALSE(names(needed, u"libssl.so"_s)) << needed.join(u' ').toStdString();
    }
}

} // namespace
} // namespace kiv
