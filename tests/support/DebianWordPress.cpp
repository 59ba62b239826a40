#include "support/DebianWordPress.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "package-kit/FixturePlaces.h"

namespace kiv::test {

QString debianWordPress()
{
    const QString folder = FixturePlaces::buildRoot() + QStringLiteral("/tests/fixtures/wordpress");
    if (!QFile::exists(reachable(folder) + QStringLiteral("/wordpress.zip"))) {
        QProcess build;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KIV_FIXTURE_WORK"), FixturePlaces::workFolder());
        build.setProcessEnvironment(environment);
        build.start(FixturePlaces::sourceRoot() +
                        QStringLiteral("/tools/package-kit/wordpress/build-wordpress-archive.sh"),
                    {folder});
        build.waitForFinished(300'000);
        EXPECT_EQ(build.exitCode(), 0) << build.readAllStandardError().toStdString();
    }
    return reachable(folder);
}

} // namespace kiv::test
