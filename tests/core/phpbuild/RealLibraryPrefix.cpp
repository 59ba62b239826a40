#include "RealLibraryPrefix.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/HTTPLibraryRecipes.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::test {

namespace {

bool realBuildsEnabled()
{
    return qEnvironmentVariable("KIV_TEST_PHP_RELEASE_BUILD") == QStringLiteral("1");
}

} // namespace

std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> imageLibraryRecipes()
{
    return {StaticLibraryRecipes::zlib(), StaticLibraryRecipes::bzip2(), StaticLibraryRecipes::libpng(),
            StaticLibraryRecipes::jpeg(), StaticLibraryRecipes::zip(),   StaticLibraryRecipes::freetype(),
            StaticLibraryRecipes::zstd()};
}

std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> httpLibraryRecipes()
{
    return {StaticLibraryRecipes::zlib(),   StaticLibraryRecipes::zstd(),       HTTPLibraryRecipes::openssl(),
            HTTPLibraryRecipes::nghttp2(),  HTTPLibraryRecipes::libunistring(), HTTPLibraryRecipes::libidn2(),
            HTTPLibraryRecipes::libcares(), HTTPLibraryRecipes::libssh2(),      HTTPLibraryRecipes::curl()};
}

RealLibraryPrefix::RealLibraryPrefix(const std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> &recipes,
                                     bool parityLibraries)
{
    if (!realBuildsEnabled()) {
        return;
    }
    m_sources = std::make_unique<BuildSourceOrigin>();
    if (!m_sources->ok()) {
        return;
    }
    m_work = std::make_unique<QTemporaryDir>();
    const QString launcher = QFileInfo(QStringLiteral("/usr/bin/ccache")).isExecutable()
                                 ? QStringLiteral("/usr/bin/ccache")
                                 : QString();
    try {
        m_prepared = syncWait(ManagedPHPDependencyBuilder::prepare(
            m_work->filePath(QStringLiteral("libraries")), recipes, parityLibraries,
            m_sources->downloads(m_work->filePath(QStringLiteral("state"))), launcher,
            [this](const QString &line) { m_progress << line; }, {}));
    } catch (const std::exception &error) {
        m_failure = QString::fromUtf8(error.what());
    }
}

RealLibraryPrefix::~RealLibraryPrefix() = default;

QString RealLibraryPrefix::skipReason(const QString &libraries) const
{
    if (!realBuildsEnabled()) {
        return QStringLiteral("set KIV_TEST_PHP_RELEASE_BUILD=1 to build ") + libraries +
               QStringLiteral(" for real");
    }
    return m_sources->ok() ? QString() : m_sources->problem();
}

QString RealLibraryPrefix::output(const QString &program, const QStringList &arguments) const
{
    QProcess process;
    QProcessEnvironment environment;
    for (const auto &[key, value] : m_prepared.environment) {
        environment.insert(key, value);
    }
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_work->path());
    process.start(program, arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString()
                      << " failed: " << process.readAllStandardError().toStdString()
                      << process.readAllStandardOutput().toStdString();
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList RealLibraryPrefix::pkgConfig(const QStringList &arguments) const
{
    return output(m_prepared.pkgConfig, arguments).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QStringList RealLibraryPrefix::staticArchives() const
{
    QStringList archives;
    QDirIterator entries(m_prepared.prefix, QDir::Files | QDir::System | QDir::Hidden,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString name = QFileInfo(entries.next()).fileName();
        EXPECT_FALSE(name.contains(QLatin1String(".so"))) << name.toStdString();
        if (name.endsWith(QLatin1String(".a"))) {
            archives << name;
        }
    }
    archives.sort();
    return archives;
}

QString RealLibraryPrefix::buildProbe(QByteArrayView source, const QStringList &packages,
                                      const QStringList &flags) const
{
    const QString file = m_work->filePath(QStringLiteral("probe.c"));
    PHPConfiguration::writePrivate(source, file);
    const QString program = m_work->filePath(QStringLiteral("probe"));
    output(QStringLiteral("/usr/bin/gcc"), QStringList{file, QStringLiteral("-o"), program} +
                                               pkgConfig(QStringList{QStringLiteral("--cflags")} + packages) +
                                               pkgConfig(QStringList{QStringLiteral("--libs")} + packages) +
                                               flags);
    return program;
}

} // namespace kiv::test
