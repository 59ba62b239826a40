#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/phpbuild/PHPBundleBuild.h"

namespace kiv::test {

/// A baseline PHP that reports `version`: Debian's PHP answers everything but the build's version
/// and thread-safety probes. Written into `folder`; its path.
QString writeBaseline(const QString &folder, const QString &version);

/// A real release build of one recipe: PHP from its official source archive and every other
/// input from the upstream archives of Debian's source packages, served on loopback, with the
/// compiler cache in front of every compile so a second run is cheap.
class RealReleaseBuildFixture : public testing::Test
{
protected:
    explicit RealReleaseBuildFixture(PHPReleaseRecipe recipe);

    /// Skips when the archives could not be fetched.
    void SetUp() override;

    /// The prepared prefix of the recipe's libraries, kept in the test kit's cache under the
    /// digest of everything it is made from (archives, build steps, this machine's architecture)
    /// and built first when there is none.
    QString preparedPrefix();

    /// Builds the recipe's release of `version` into `<work>/release` from the prepared prefix,
    /// failing the test with the progress so far when the build fails; the release folder.
    QString buildRelease(const QString &version, const QString &baseline);

    /// Serves `page` as the index of a site run by `php` through its own PHP-FPM behind the
    /// site's gateway, with `xdebug` as the site's debugger, and answers the bodies of GET `/`
    /// and GET `/?XDEBUG_TRIGGER=1`.
    std::pair<QByteArray, QByteArray> serve(const QString &php, const QString &xdebug,
                                            const QByteArray &page);

    /// The libraries `file` names as needed (`readelf -d`).
    static QStringList neededLibraries(const QString &file);

    BuildSourceOrigin m_sources;
    QTemporaryDir m_work;
    PHPBundleBuild::Options m_options;
    QStringList m_progress;
};

} // namespace kiv::test
