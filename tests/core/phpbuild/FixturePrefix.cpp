#include "FixturePrefix.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv::test::FixturePrefix {

void installPkgConfig(const QString &prefix)
{
    ASSERT_TRUE(QDir().mkpath(prefix + QStringLiteral("/bin")));
    const QString real = prefix + QStringLiteral("/bin/pkg-config-real");
    ASSERT_TRUE(QFile::copy(QFileInfo(QStringLiteral("/usr/bin/pkg-config")).canonicalFilePath(), real));
    const QString wrapper = prefix + QStringLiteral("/bin/pkg-config");
    PHPConfiguration::writePrivate(ManagedPHPDependencyBuilder::pkgConfigWrapper(prefix).toUtf8(), wrapper);
    ASSERT_EQ(::chmod(QFile::encodeName(wrapper).constData(), 0700), 0);
}

void writeClientMetadata(const QString &prefix)
{
    const QString folder = prefix + QStringLiteral("/lib/pkgconfig/");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString head = QStringLiteral("prefix=") + prefix +
                         QStringLiteral("\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\n");
    PHPConfiguration::writePrivate(
        (head + QStringLiteral("Name: libcurl\nDescription: fixture\nVersion: 7.88.1\n"
                               "Cflags: -I${includedir}/curl\n"
                               "Libs: -L${libdir} -lcurl\nLibs.private: -lz\n"))
            .toUtf8(),
        folder + QStringLiteral("libcurl.pc"));
    PHPConfiguration::writePrivate(
        (head + QStringLiteral("Name: libpq\nDescription: fixture\nVersion: 15.18\n"
                               "Cflags: -I${includedir}\nLibs: -L${libdir} -lpq\n"
                               "Libs.private: -lpgcommon_shlib -lpgport_shlib -lm\n"))
            .toUtf8(),
        folder + QStringLiteral("libpq.pc"));
}

} // namespace kiv::test::FixturePrefix
