// The staging folder's `bin`: links and launcher scripts that pin php, composer, node, npm and npx
// to the runtimes given to the creation, whatever the user's own PATH holds; and the environment
// every program of a creation runs with.
#include "core/creators/LaravelInstaller.h"

#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include "core/creators/ComposerNetwork.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

namespace {

/// The path with every link resolved; a missing item keeps the path as given, so the link or
/// script that uses it fails visibly when it runs.
QString laravelResolvedPath(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

void makeLaravelLink(const QString &link, const QString &target)
{
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) != 0) {
        throwSystemError(errno, link);
    }
}

void writeLaravelShim(const QString &path, const QString &executable, const QStringList &arguments)
{
    FileCommit::writeAtomically(path, LaravelInstaller::launcherScript(executable, arguments).toUtf8(), 0700);
}

QString shellQuoted(QString word)
{
    word.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + word + u'\'';
}

} // namespace

QString LaravelInstaller::launcherScript(const QString &executable, const QStringList &arguments)
{
    QStringList words{shellQuoted(executable)};
    for (const QString &argument : arguments) {
        words.append(shellQuoted(argument));
    }
    return QStringLiteral("#!/bin/sh\nexec ") + words.join(u' ') + QStringLiteral(" \"$@\"\n");
}

EnvironmentMap LaravelInstaller::makeEnvironment(const QString &stage, const RuntimeInstallation &php,
                                                 const QString &composer,
                                                 const std::optional<RuntimeInstallation> &node) const
{
    const QString bin = KIVPaths::ensureDirectory(stage + QStringLiteral("/bin"));
    const QString phpProgram = laravelResolvedPath(php.executablePath);
    const QString composerProgram = laravelResolvedPath(composer);
    makeLaravelLink(bin + QStringLiteral("/php"), phpProgram);
    writeLaravelShim(bin + QStringLiteral("/composer"), phpProgram, {composerProgram});

    // The links are made whenever a Node.js runtime is given: the installer's own steps may call
    // node even when the user did not ask for the front end to be built.
    if (node && node->family == RuntimeFamily::node) {
        const QString nodeProgram = laravelResolvedPath(node->executablePath);
        makeLaravelLink(bin + QStringLiteral("/node"), nodeProgram);
        const QString nodeFolder = QFileInfo(node->executablePath).path();
        for (const QString &tool : {QStringLiteral("npm"), QStringLiteral("npx")}) {
            const QString item = nodeFolder + u'/' + tool;
            if (QFileInfo::exists(item)) {
                writeLaravelShim(bin + u'/' + tool, nodeProgram, {laravelResolvedPath(item)});
            }
        }
    }

    const QString composerHome =
        KIVPaths::ensureDirectory(m_context.root.tools() + QStringLiteral("/composer-home"));
    const QString composerCache =
        KIVPaths::ensureDirectory(m_context.root.tools() + QStringLiteral("/composer-cache"));
    EnvironmentMap environment{
        {QStringLiteral("PATH"),
         bin + QStringLiteral(":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")},
        {QStringLiteral("COMPOSER_HOME"), composerHome},
        {QStringLiteral("COMPOSER_CACHE_DIR"), composerCache},
        {QStringLiteral("COMPOSER_NO_INTERACTION"), QStringLiteral("1")},
        {QStringLiteral("KIV_COMPOSER_PATH"), composerProgram},
        {QStringLiteral("NO_COLOR"), QStringLiteral("1")},
        {QStringLiteral("CI"), QStringLiteral("1")},
    };
    // Also for the installer's own Composer steps, which inherit this environment.
    for (const auto &[name, value] : ComposerNetwork::environment(m_context.session, m_context.root)) {
        environment[name] = value;
    }
    return environment;
}

} // namespace kiv
