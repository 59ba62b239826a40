// The default switch, the shims and the inventory file: what RuntimeManager writes to disk.
#include "core/runtimes/RuntimeManager.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include <QFile>
#include <QUuid>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVCommandPaths.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/runtimes/RuntimeLaunchers.h"
#include "core/runtimes/RuntimeProjectInventory.h"
#include "core/software/RuntimeProject.h"
#include "core/software/RuntimeTool.h"

namespace kiv {

namespace {

using RuntimeLaunchers::linkText;

/// One launcher during one switch.
struct Launcher
{
    QString name;
    QString destination;
    std::optional<QString> previous; ///< link text seen while staging; nothing when nothing was there
    std::optional<QString> target;   ///< new link text; nothing when the installation lacks the program
    std::optional<QString> staging;  ///< the prepared link
};

/// The destination holds exactly `expected`: that link text, or nothing at all for nothing.
bool holds(const QString &destination, const std::optional<QString> &expected)
{
    const std::optional<QString> current = linkText(destination);
    if (current) {
        return expected && *current == *expected;
    }
    return !expected && !entryExists(destination);
}

QString hiddenName(const QString &folder, const QString &prefix)
{
    return folder + u'/' + prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void createLink(const QString &text, const QString &path)
{
    if (symlink(QFile::encodeName(text).constData(), QFile::encodeName(path).constData()) != 0) {
        throwSystemError(errno, path);
    }
}

void removeQuietly(const std::optional<QString> &path)
{
    if (path) {
        unlink(QFile::encodeName(*path).constData());
    }
}

QString described(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return describeError(caught);
    }
    return {};
}

/// Single quotes for any POSIX shell: only a single quote itself needs care.
QString shellQuoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + escaped + u'\'';
}

/// Throws unless `installation` may become its family's default; returns its program's folder.
QString defaultProgramFolder(const DataRoot &root, const RuntimeInstallation &installation)
{
    if (!KIVPaths::isExecutableFile(installation.executablePath)) {
        throw KIVError(QStringLiteral("This runtime is no longer installed. Refresh the runtime list."));
    }
    // A launcher must lead to a real program: never to itself, another launcher or a shim.
    const QString programFolder = parentPath(standardizedPath(installation.executablePath));
    const QString shims = canonicalPath(root.shims()) + u'/';
    if (programFolder == standardizedPath(root.bin()) || programFolder == standardizedPath(root.shims()) ||
        canonicalPath(installation.executablePath).startsWith(shims)) {
        throw KIVError(
            QStringLiteral("KIV's own launchers and shims cannot be a default runtime. Refresh the "
                           "runtime list."));
    }
    return programFolder;
}

void removeStaging(const std::vector<Launcher> &launchers)
{
    for (const Launcher &launcher : launchers) {
        removeQuietly(launcher.staging);
    }
}

/// A staged link beside each of the family's launchers; when one fails, none stays.
std::vector<Launcher> stageLaunchers(const QString &bin, const RuntimeInstallation &installation,
                                     const QString &programFolder)
{
    std::vector<Launcher> launchers;
    try {
        for (const QString &name : RuntimeLaunchers::names(installation.family)) {
            Launcher launcher{name, bin + u'/' + name, linkText(bin + u'/' + name), {}, {}};
            if (!launcher.previous && entryExists(launcher.destination)) {
                throw KIVError(
                    QStringLiteral("KIV's %1 launcher was replaced by a file or folder. Move it aside "
                                   "before switching versions. Nothing was changed.")
                        .arg(name));
            }
            // The main launcher runs exactly the chosen program: beside a side-by-side "php8.2"
            // the folder's "php" is another program. Its companions come from the same folder.
            const QString program = name == rawValue(installation.family)
                                        ? standardizedPath(installation.executablePath)
                                        : programFolder + u'/' + name;
            if (KIVPaths::isExecutableFile(program)) {
                launcher.target = program;
                const QString staging = hiddenName(bin, u'.' + name + u'-');
                createLink(program, staging);
                launcher.staging = staging;
            }
            launchers.push_back(std::move(launcher));
        }
    } catch (...) {
        removeStaging(launchers);
        throw;
    }
    return launchers;
}

/// Puts back what the committed launchers held, newest first, leaving any that changed meanwhile
/// alone; returns what could not be restored.
QStringList restoreLaunchers(const QString &bin, const std::vector<const Launcher *> &committed)
{
    QStringList problems;
    for (auto launcher = committed.rbegin(); launcher != committed.rend(); ++launcher) {
        const Launcher &current = **launcher;
        if (!holds(current.destination, current.target)) {
            problems << current.name + QStringLiteral(" changed independently and was preserved");
            continue;
        }
        if (current.previous) {
            const QString restore = hiddenName(bin, QStringLiteral(".restore-") + current.name + u'-');
            try {
                createLink(*current.previous, restore);
                if (rename(QFile::encodeName(restore).constData(),
                           QFile::encodeName(current.destination).constData()) != 0) {
                    problems << QStringLiteral("could not restore ") + current.name;
                }
            } catch (const std::exception &failure) {
                problems << describeError(failure);
            }
            removeQuietly(restore);
        } else if (current.target && unlink(QFile::encodeName(current.destination).constData()) != 0) {
            try {
                throwSystemError(errno, current.destination);
            } catch (const std::exception &failure) {
                problems << describeError(failure);
            }
        }
    }
    return problems;
}

/// Moves a staged launcher into place, or removes one the installation lacks; returns the failure.
std::exception_ptr commitLauncher(Launcher &launcher)
{
    if (!holds(launcher.destination, launcher.previous)) {
        return std::make_exception_ptr(KIVError(QStringLiteral("KIV's %1 launcher changed during the version "
                                                               "switch. Its newer value was preserved.")
                                                    .arg(launcher.name)));
    }
    const QByteArray destination = QFile::encodeName(launcher.destination);
    if (launcher.staging) {
        if (rename(QFile::encodeName(*launcher.staging).constData(), destination.constData()) != 0) {
            return std::make_exception_ptr(
                KIVError(QStringLiteral("Could not update KIV’s %1 launcher.").arg(launcher.name)));
        }
        launcher.staging.reset();
    } else if (launcher.previous && unlink(destination.constData()) != 0) {
        try {
            throwSystemError(errno, launcher.destination);
        } catch (...) {
            return std::current_exception();
        }
    }
    return nullptr;
}

/// The list with `installation` as its family's one default, added when it was not listed.
std::vector<RuntimeInstallation> withDefault(std::vector<RuntimeInstallation> installations,
                                             const RuntimeInstallation &installation)
{
    bool listed = false;
    for (RuntimeInstallation &entry : installations) {
        if (entry.family == installation.family) {
            entry.isDefault = entry.executablePath == installation.executablePath;
            listed = listed || entry.isDefault;
        }
    }
    if (!listed) {
        RuntimeInstallation added = installation;
        added.isDefault = true;
        installations.push_back(std::move(added));
    }
    return installations;
}

} // namespace

void RuntimeManager::setDefault(const RuntimeInstallation &installation)
{
    const QString bin = m_context.root.bin();
    WorkspaceCoexistence::require(m_context.root.path());
    const QString programFolder = defaultProgramFolder(m_context.root, installation);
    KIVPaths::ensureDirectory(bin);
    std::vector<Launcher> launchers = stageLaunchers(bin, installation, programFolder);

    m_defaultSelectionRevisions[installation.family] = QUuid::createUuid();
    const std::vector<RuntimeInstallation> before = m_installations;
    std::vector<const Launcher *> committed;
    const auto recover = [&](const std::exception_ptr &error) {
        QStringList problems = restoreLaunchers(bin, committed);
        setInstallations(before);
        try {
            saveInventory();
        } catch (const std::exception &failure) {
            problems << QStringLiteral("could not restore runtime inventory: ") + describeError(failure);
        }
        removeStaging(launchers);
        QString message = described(error);
        if (!problems.isEmpty()) {
            message +=
                QStringLiteral("\nVersion recovery needs attention: ") + problems.join(QStringLiteral("; "));
        }
        throw KIVError(message);
    };

    if (m_context.afterLaunchersStaged) {
        m_context.afterLaunchersStaged();
    }
    for (Launcher &launcher : launchers) {
        if (const std::exception_ptr failure = commitLauncher(launcher)) {
            recover(failure);
        }
        committed.push_back(&launcher);
    }
    setInstallations(withDefault(m_installations, installation));
    try {
        saveInventory();
    } catch (...) {
        recover(std::current_exception());
    }
    removeStaging(launchers);
}

void RuntimeManager::installShims()
{
    const QString shims = KIVPaths::ensureDirectory(m_context.root.shims());
    const QString commandRoot =
        KIVCommandPaths::prepare(m_context.root.path(), m_context.home, m_context.environment);
    const QString client = shellQuoted(commandRoot + QStringLiteral("/bin/kiv"));
    for (RuntimeTool tool : allRuntimeTools) {
        const QString name = rawValue(tool);
        const QString script = QStringLiteral("#!/bin/sh\n"
                                              "# Generated by KIV. Runtime selection is performed without "
                                              "sourcing project files.\n"
                                              "exec ") +
                               client + u' ' + shellQuoted(name) + QStringLiteral(" \"$@\"\n");
        RuntimeProject::writeIfChanged(script.toUtf8(), shims + u'/' + name, 0700);
    }
}

QString RuntimeManager::shellPathInstruction() const
{
    const QString commandRoot =
        KIVCommandPaths::root(m_context.root.path(), m_context.home, m_context.environment);
    return QStringLiteral("export PATH=") +
           shellQuoted(commandRoot + QStringLiteral("/shims:") + commandRoot + QStringLiteral("/bin")) +
           QStringLiteral(":\"$PATH\"");
}

RuntimeProjectInventory RuntimeManager::inventory() const
{
    RuntimeProjectInventory inventory{{}, m_composerPath, m_nodeAliases};
    for (const RuntimeInstallation &installation : m_installations) {
        // The shims run while the app may be closed: they get the real program, not a link that
        // may be repointed meanwhile.
        inventory.installations.push_back(RuntimeInstallation::make(
            installation.family, installation.version, canonicalPath(installation.executablePath),
            installation.source, installation.isDefault));
    }
    return inventory;
}

void RuntimeManager::saveInventory()
{
    inventory().save(m_context.root);
}

} // namespace kiv
