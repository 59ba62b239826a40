#include "OriginPackages.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "DebianPHPTree.h"
#include "DebianPackages.h"
#include "core/foundation/Sha256.h"
#include "core/runtimes/RuntimeDownloadSources.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/HostWords.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/PHPPackageFixture.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "platform/host/HostPlatform.h"

namespace kiv::devorigin::OriginPackages {

namespace {

using namespace Qt::StringLiterals;
namespace Services = test::ServicePackageFixture;
namespace PHP = test::PHPPackageFixture;
namespace Bun = test::BunPackageFixture;

struct Engine
{
    QString name;
    QString title;
    std::function<const Services::EnginePackage &()> build;
};

const std::vector<Engine> &engines()
{
    static const std::vector<Engine> all{
        {QStringLiteral("redis"), QStringLiteral("Redis"), Services::redis},
        {QStringLiteral("mariadb"), QStringLiteral("MariaDB"), Services::mariaDB},
        {QStringLiteral("postgresql"), QStringLiteral("PostgreSQL"), Services::postgreSQL},
        {QStringLiteral("memcached"), QStringLiteral("Memcached"), Services::memcached},
    };
    return all;
}

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void skip(const QString &title, const std::exception &error)
{
    say(QStringLiteral("Skipped %1: %2").arg(title, QString::fromUtf8(error.what())));
}

int publishEngines(const test::LoopbackPackageOrigin &origin, const test::TestSigningKey &key,
                   const std::function<bool(const QString &)> &wanted)
{
    std::vector<PrebuiltServiceDownload::Package> published;
    for (const Engine &engine : engines()) {
        if (!wanted(engine.name)) {
            continue;
        }
        try {
            const Services::EnginePackage &package = engine.build();
            Services::publish(origin, package);
            published.push_back(package.package);
            say(QStringLiteral("Packed %1 %2.").arg(engine.title, package.package.version));
        } catch (const std::exception &error) {
            skip(engine.title, error);
        }
    }
    if (!published.empty()) {
        Services::publishCatalogue(origin, key, published);
    }
    return static_cast<int>(published.size());
}

int publishPHP(const test::LoopbackPackageOrigin &origin, const test::TestSigningKey &key)
{
    try {
        const QString version = devtools::DebianPHPTree::version();
        // What is installed is packed; a module whose Debian package is missing is left out and
        // named, so that a machine without network still gets its PHP.
        const devtools::DebianPHPTree::InstalledTree installed = devtools::DebianPHPTree::installedTree();
        for (const devtools::DebianPHPTree::LeftOut &leftOut : installed.leftOut) {
            const QString modules =
                leftOut.modules.size() == 1
                    ? leftOut.modules.front() + QStringLiteral(" module")
                    : leftOut.modules.mid(0, leftOut.modules.size() - 1).join(QStringLiteral(", ")) +
                          QStringLiteral(" and ") + leftOut.modules.back() + QStringLiteral(" modules");
            say(QStringLiteral("Left out PHP's %1: %2").arg(modules, leftOut.reason));
        }
        // Named after the Debian packages' versions too, as the service engines are: a security
        // update of PHP keeps its version and is offered as another build of it.
        const QString tag = devtools::DebianPackages::buildTag(installed.debianVersions);
        PHP::publish(
            origin, key,
            {PHP::build(version, installed.tree,
                        tag.isEmpty() ? QString()
                                      : QStringLiteral("php-%1-%2-debian-%3")
                                            .arg(version, HostPlatform::current().architecture, tag))});
        say(QStringLiteral("Packed PHP %1.").arg(version));
        return 1;
    } catch (const std::exception &error) {
        skip(QStringLiteral("PHP"), error);
        return 0;
    }
}

int publishBun(const test::LoopbackPackageOrigin &origin, const test::TestSigningKey &key)
{
    try {
        const Bun::RealBun bun = Bun::realBun();
        const PrebuiltBunDownload::Package package =
            Bun::describe(bun.tree, bun.archiveFile, bun.version).package;
        const QString served = QDir(origin.folder()).filePath(package.archive.path);
        QDir().mkpath(QFileInfo(served).path());
        if (!QFile::copy(bun.archiveFile, served)) {
            throw std::runtime_error("its archive could not be copied to the served folder.");
        }
        origin.publish(QStringLiteral("bun/manifest.json"),
                       key.envelope(Bun::payload(Bun::manifest({package}))));
        say(QStringLiteral("Packed Bun %1.").arg(bun.version));
        return 1;
    } catch (const std::exception &error) {
        skip(QStringLiteral("Bun"), error);
        return 0;
    }
}

/// The oldest Node.js line KIV runs.
constexpr int oldestNodeMajor = 20;

/// How to get a Node.js KIV runs. For package users, Debian 12's own nodejs package is 18, so
/// `apt install nodejs` would lead nowhere: any Node.js 20 or newer found as `node` on PATH is
/// what the host packs.
QString nodeAdvice()
{
    if (test::HostWords::audience() == test::HostWords::Audience::sourceTree) {
        return test::HostWords::installAdvice({u"nodejs"_s});
    }
    return u"KIV needs Node.js 20 or newer as node on PATH (Debian 12's nodejs package is 18)"_s;
}

/// The machine's Node.js as a release of the Node.js distribution layout: "dist/index.json"
/// listing it, its archive (one top folder with "bin/node") and "SHASUMS256.txt". KIV refreshes
/// the Node.js list before any runtime install, so an origin without it could install no PHP.
int publishNode(const test::LoopbackPackageOrigin &origin)
{
    try {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (program.isEmpty()) {
            throw std::runtime_error((u"node is not installed; "_s + nodeAdvice() + u'.').toStdString());
        }
        QProcess probe;
        probe.start(program, {QStringLiteral("--version")});
        probe.waitForFinished(30'000);
        const QString tag = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
        if (!QRegularExpression(QStringLiteral("^v\\d+\\.\\d+\\.\\d+$")).match(tag).hasMatch()) {
            throw std::runtime_error("node did not report its version.");
        }
        const QString version = tag.mid(1);
        if (tag.mid(1, tag.indexOf(u'.') - 1).toInt() < oldestNodeMajor) {
            throw std::runtime_error(
                (u"node is Node.js "_s + version + u", too old for KIV; "_s + nodeAdvice() + u'.')
                    .toStdString());
        }
        QFile file(QFileInfo(program).canonicalFilePath());
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("node cannot be read.");
        }
        const QString archiveName = RuntimeDownloadSources::nodeArchiveName(version);
        const QByteArray top = archiveName.chopped(QStringLiteral(".tar.gz").size()).toUtf8();
        const QByteArray archive = test::gzipTarArchive({
            {.name = top + '/', .type = test::TarEntry::Type::Directory, .mode = 0755},
            {.name = top + "/bin/", .type = test::TarEntry::Type::Directory, .mode = 0755},
            {.name = top + "/bin/node", .content = file.readAll(), .mode = 0755},
        });
        const QString release = QStringLiteral("dist/") + tag + u'/';
        origin.publish(release + archiveName, archive);
        origin.publish(release + QStringLiteral("SHASUMS256.txt"),
                       Sha256::hexDigest(archive).toUtf8() + "  " + archiveName.toUtf8() + '\n');
        const nlohmann::json index =
            nlohmann::json::array({{{"version", tag.toStdString()},
                                    {"files", {RuntimeDownloadSources::nodePlatform().toStdString()}},
                                    {"lts", false}}});
        origin.publish(QStringLiteral("dist/index.json"), QByteArray::fromStdString(index.dump()));
        say(QStringLiteral("Packed Node.js %1.").arg(version));
        return 1;
    } catch (const std::exception &error) {
        skip(QStringLiteral("Node.js"), error);
        return 0;
    }
}

} // namespace

QStringList names()
{
    QStringList all;
    for (const Engine &engine : engines()) {
        all.append(engine.name);
    }
    all << QStringLiteral("php") << QStringLiteral("bun") << QStringLiteral("node");
    return all;
}

int publish(const test::LoopbackPackageOrigin &origin, const test::TestSigningKey &key,
            const QStringList &selected)
{
    const auto wanted = [&selected](const QString &name) {
        return selected.isEmpty() || selected.contains(name);
    };
    int count = publishEngines(origin, key, wanted);
    if (wanted(QStringLiteral("php"))) {
        count += publishPHP(origin, key);
    }
    if (wanted(QStringLiteral("bun"))) {
        count += publishBun(origin, key);
    }
    if (wanted(QStringLiteral("node"))) {
        count += publishNode(origin);
    }
    return count;
}

} // namespace kiv::devorigin::OriginPackages
