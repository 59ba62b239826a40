#include "RealReleaseBuild.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "core/phpbuild/ManagedPHPParityDependencies.h"
#include "core/phpbuild/ManagedPHPRelease.h"
#include "core/phpbuild/PreparedLibraryReuse.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/TestKitCache.h"
#include "platform/host/HostPlatform.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

namespace {

void writeExecutable(const QString &path, const QByteArray &text)
{
    PHPConfiguration::writePrivate(text, path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

/// What a recipe's prefix is made of: its archives and the programs, arguments and extra
/// variables of its steps (laid out for fixed folders, so the digest names the recipe, not where
/// it ran).
void addRecipeInputs(QCryptographicHash &inputs, const PHPReleaseRecipe &recipe)
{
    const ManagedPHPDependencyBuilder::StepContext fixed{.prefix = QStringLiteral("/p"),
                                                         .source = QStringLiteral("/s"),
                                                         .directory = QStringLiteral("/d"),
                                                         .jobs = QStringLiteral("1"),
                                                         .compilerLauncher = {}};
    for (const auto &library : recipe.libraries) {
        inputs.addData(library.package.digest.toUtf8());
        for (const ManagedPHPDependencyBuilder::Step &step : library.steps(fixed)) {
            inputs.addData(step.fileWork ? QByteArray("file work in ") + step.folder.toUtf8()
                                         : (step.program + step.arguments.join(QLatin1Char('\n'))).toUtf8());
            for (const auto &[name, value] : step.extra) {
                inputs.addData((name + QLatin1Char('=') + value).toUtf8());
            }
        }
    }
    if (recipe.parityLibraries) {
        for (const auto &package : ManagedPHPParityDependencies::sources()) {
            inputs.addData(package.digest.toUtf8());
        }
        // The parity recipes are code rather than step lists: their source stands for them.
        QFile recipes(FixturePlaces::sourceRoot() +
                      QStringLiteral("/src/core/phpbuild/ParityLibraryRecipes.cpp"));
        inputs.addData(recipes.open(QIODevice::ReadOnly) ? recipes.readAll() : QByteArray("unread"));
    }
}

} // namespace

QString writeBaseline(const QString &folder, const QString &version)
{
    const QString path = folder + QStringLiteral("/baseline-php");
    writeExecutable(path,
                    QStringLiteral("#!/bin/sh\n"
                                   "for argument in \"$@\"; do\n"
                                   "  case \"$argument\" in\n"
                                   "    \"echo PHP_VERSION, '|', (int) PHP_ZTS, '|', (int) PHP_DEBUG, '|', "
                                   "PHP_INT_SIZE;\") printf '%1|0|0|8'; exit 0 ;;\n"
                                   "    'echo PHP_VERSION;') printf '%1'; exit 0 ;;\n"
                                   "  esac\n"
                                   "done\n"
                                   "exec /usr/bin/php8.2 \"$@\"\n")
                        .arg(version)
                        .toUtf8());
    return path;
}

RealReleaseBuildFixture::RealReleaseBuildFixture(PHPReleaseRecipe recipe)
{
    m_options.recipe = std::move(recipe);
}

void RealReleaseBuildFixture::SetUp()
{
    if (!m_sources.ok()) {
        GTEST_SKIP() << m_sources.problem().toStdString();
    }
    m_options.compilerLauncher = QFileInfo(QStringLiteral("/usr/bin/ccache")).isExecutable()
                                     ? QStringLiteral("/usr/bin/ccache")
                                     : QString();
    m_options.downloads = m_sources.downloads(m_work.filePath(QStringLiteral("state")));
}

QString RealReleaseBuildFixture::preparedPrefix()
{
    QCryptographicHash inputs(QCryptographicHash::Sha256);
    addRecipeInputs(inputs, m_options.recipe);
    inputs.addData(HostPlatform::current().architecture.toUtf8());
    // The libraries record the prefix they were built for, so the entry's folder is built in place
    // and only then published; every checkout's runs share it.
    const QString entry = test::testKitCacheFolder(QStringLiteral("php-library-prefix/") +
                                                   QString::fromLatin1(inputs.result().toHex().left(16)));
    const auto build = [this](const QString &folder) {
        const ManagedPHPDependencyBuilder::Prepared prepared = syncWait(ManagedPHPDependencyBuilder::prepare(
            folder + QStringLiteral("/libraries"), m_options.recipe.libraries,
            m_options.recipe.parityLibraries, m_options.downloads, m_options.compilerLauncher,
            [](const QString &) {}, {}));
        PHPConfiguration::writePrivate(
            PreparedLibraryReuse::inventoryOf(prepared.prefix, HostPlatform::current().architecture),
            prepared.prefix + QLatin1Char('/') + PreparedLibraryReuse::inventoryName);
    };
    return test::publishedCacheEntry(entry, build) + QStringLiteral("/libraries/prefix");
}

QString RealReleaseBuildFixture::buildRelease(const QString &version, const QString &baseline)
{
    const QString prefix = preparedPrefix();
    const QString output = m_work.filePath(QStringLiteral("release"));
    try {
        syncWait(ManagedPHPRelease::build(version, {m_work.filePath(QStringLiteral("workspace"))}, output,
                                          baseline, prefix, m_options,
                                          [this](const QString &line) { m_progress << line; }, {}));
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what() << "\n" << m_progress.join(QLatin1Char('\n')).toStdString();
        return {};
    }
    return output;
}

std::pair<QByteArray, QByteArray> RealReleaseBuildFixture::serve(const QString &php, const QString &xdebug,
                                                                 const QByteArray &page)
{
    const DataRoot root(m_work.filePath(QStringLiteral("root")));
    letSiteAccountsPass(m_work.path());
    SiteManager::Context context{.root = root, .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    const QString debugger = root.file(QStringLiteral("debug/extensions/xdebug.so"));
    QDir().mkpath(QFileInfo(debugger).absolutePath());
    if (!QFile::copy(xdebug, debugger)) {
        ADD_FAILURE() << "could not copy " << xdebug.toStdString();
        return {};
    }
    const QString project = m_work.filePath(QStringLiteral("shop"));
    QDir().mkpath(project);
    writeFile(project + QStringLiteral("/index.php"), page);
    Site site = manager.link(project);
    site.port = freeLoopbackPort();
    site.automaticDebugging = true;
    site.debugExtensionPath = debugger;
    syncWait(manager.updateInBackground(site));
    SiteStartOptions start;
    start.phpExecutable = php;
    syncWait(manager.start(site, start));
    const auto port = static_cast<quint16>(site.port);
    std::pair<QByteArray, QByteArray> bodies{httpRequest(port, "/").body,
                                             httpRequest(port, "/?XDEBUG_TRIGGER=1").body};
    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
    return bodies;
}

QStringList RealReleaseBuildFixture::neededLibraries(const QString &file)
{
    QProcess readelf;
    readelf.start(QStringLiteral("/usr/bin/readelf"), {QStringLiteral("-d"), file});
    if (!readelf.waitForFinished(30'000) || readelf.exitCode() != 0) {
        ADD_FAILURE() << "readelf -d " << file.toStdString();
        return {};
    }
    static const QRegularExpression needed(QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]"));
    QStringList libraries;
    for (auto match = needed.globalMatch(QString::fromUtf8(readelf.readAllStandardOutput()));
         match.hasNext();) {
        libraries << match.next().captured(1);
    }
    return libraries;
}

} // namespace kiv::test
