// The private copy of the Laravel installer: fetched with Composer once per PHP release line into
// the staging folder, marked complete, and only then moved under the data root.
#include "core/creators/LaravelInstaller.h"

#include <QFileInfo>

#include "core/creators/ComposerNetwork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"

namespace kiv {

namespace {

inline const QString laravelInstallerMarker = QStringLiteral(".marlo-complete");

bool laravelEntryExists(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

QCoro::Task<QString> LaravelInstaller::prepareInstaller(RuntimeInstallation php, QString composer,
                                                        QString stage, EnvironmentMap environment,
                                                        CancellationToken cancel)
{
    // What a developer's own package host serves never lands where the public registry's
    // installer is looked for.
    const bool keeps = !ComposerNetwork::isDiverted(m_context.session);
    const QString cache = installerCache(php.version);
    if (keeps && QFileInfo::exists(cache + u'/' + laravelInstallerMarker) &&
        QFileInfo::exists(cache + QStringLiteral("/vendor/autoload.php"))) {
        co_return cache;
    }
    // A half-made cache came from outside this procedure; repairing it could destroy what someone
    // put there on purpose.
    if (keeps && laravelEntryExists(cache)) {
        throw KIVError(QStringLiteral("The private Laravel installer cache is incomplete at ") + cache +
                       QStringLiteral(". Remove that cache folder and try again."));
    }

    setProgress(QStringLiteral("Downloading Laravel installer ") + version);
    const QString download = stage + QStringLiteral("/installer");
    QStringList arguments{composer,
                          QStringLiteral("create-project"),
                          QStringLiteral("laravel/installer"),
                          download,
                          version,
                          QStringLiteral("--no-dev"),
                          QStringLiteral("--no-scripts"),
                          QStringLiteral("--no-plugins"),
                          QStringLiteral("--prefer-dist"),
                          QStringLiteral("--no-interaction"),
                          QStringLiteral("--no-ansi")};
    QCoro::Task<ProcessResult> fetching =
        execute(php.executablePath, std::move(arguments), stage, std::move(environment), 600, cancel);
    co_await std::move(fetching);
    if (!QFileInfo::exists(download + QStringLiteral("/vendor/autoload.php")) ||
        !QFileInfo::exists(download + QStringLiteral("/src/NewCommand.php"))) {
        throw KIVError(QStringLiteral("The Laravel installer download is incomplete."));
    }
    cancel.throwIfCancelled();
    if (!keeps) {
        co_return download;
    }

    // Marked before the move, so the folder is never seen in place without its marker.
    FileCommit::writeAtomically(download + u'/' + laravelInstallerMarker, (version + u'\n').toUtf8(), 0644);
    KIVPaths::ensureDirectory(parentPath(cache));
    QCoro::Task<> moving = moveFolder(download, cache, stage, cancel);
    co_await std::move(moving);
    co_return cache;
}

} // namespace kiv
