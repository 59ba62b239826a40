#include "app/model/AppProjects.h"

#include <QFileDialog>
#include <QFileInfo>

#include "app/model/AppViewState.h"
#include "app/model/BackgroundTask.h"
#include "app/model/OperationRunner.h"
#include "app/support/ProjectHandoff.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVCommandPaths.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/php/PHPConfiguration.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeFamily.h"
#include "core/terminal/ShellQuote.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

QString lines(const QStringList &list)
{
    return list.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).path();
}

/// Links the folder and shows its site once it is saved. The pointers are the model's, which
/// waits for its requests before it goes.
QCoro::Task<> linkFolder(OperationRunner *runner, AppViewState *viewState, SiteManager *sites, QString folder)
{
    try {
        QCoro::Task<Site> linking = sites->linkInBackground(folder);
        const Site site = co_await std::move(linking);
        viewState->setSelectedSiteID(site.id);
        runner->record(QStringLiteral("Added ") + site.name, false);
        viewState->setSelection(Destination::sites);
    } catch (...) {
        runner->setError(errorReply(std::current_exception()).sentence);
    }
}

} // namespace

AppProjects::AppProjects(Context context)
    : m_context(std::move(context))
{}

void AppProjects::chooseDirectory(bool park)
{
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept,
                        park ? QStringLiteral("Add Folder") : QStringLiteral("Add Site"));
    dialog.setWindowTitle(park ? QStringLiteral("Every project in this folder will appear in KIV.")
                               : QStringLiteral("Choose a Laravel, PHP, Node.js, or static website."));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    addFolder(dialog.selectedFiles().constFirst(), park);
}

void AppProjects::addFolder(const QString &folder, bool park)
{
    SiteManager *sites = m_context.sites;
    OperationRunner *runner = m_context.runner;
    if (!park) {
        AppViewState *viewState = m_context.viewState;
        m_context.requests->add([runner, viewState, sites, folder](CancellationToken) {
            return linkFolder(runner, viewState, sites, folder);
        });
        return;
    }
    const QString title = QStringLiteral("Added project folder ") + QFileInfo(folder).fileName();
    m_context.requests->add([runner, title, sites, folder](CancellationToken) {
        return runner->perform(
            title, [sites, folder](CancellationToken cancel) { return sites->park(folder, cancel); });
    });
    m_context.viewState->setSelection(Destination::sites);
}

void AppProjects::openTerminal(const Site &site, bool tinker)
{
    OperationRunner *runner = m_context.runner;
    if (runner->requiresRelaunch()) {
        return;
    }
    const QString folder = site.path;
    const std::optional<QVariant> tinkerApplication =
        m_context.defaults->value(QStringLiteral("tinkerApplication"));
    if (tinker && tinkerApplication && tinkerApplication->toString() == QLatin1String("Tinkerwell")) {
        m_context.requests->add([runner, folder](CancellationToken) {
            return runner->perform(QStringLiteral("Opened Tinkerwell"), [folder](CancellationToken) {
                return ProjectHandoff::openTinkerwell(folder);
            });
        });
        return;
    }
    const QString root = m_context.root.path();
    const QString home = KIVPaths::home();
    const EnvironmentMap environment = currentEnvironment();
    QString script;
    try {
        const QString commandRoot = KIVCommandPaths::prepare(root, home, environment);
        const auto expressed = [&](const QString &location) {
            return KIVCommandPaths::path(location, root, home, environment);
        };
        const std::optional<RuntimeInstallation> php =
            m_context.runtimes->resolve(RuntimeFamily::php, site.phpVersion, folder);
        const std::optional<RuntimeInstallation> node =
            tinker ? std::nullopt
                   : m_context.runtimes->resolve(RuntimeFamily::node, site.nodeVersion, folder);
        QStringList path;
        if (node) {
            path << expressed(folderOf(node->executablePath));
        }
        if (php) {
            path << expressed(folderOf(php->executablePath));
        }
        path << commandRoot + QStringLiteral("/bin");
        // The system's PHP and Node.js share one folder; named twice, it pushes the user's own
        // entries further back for nothing.
        path.removeDuplicates();
        const QString pathLine = QStringLiteral("export PATH=") + shellQuoted(path.join(QLatin1Char(':'))) +
                                 QStringLiteral(":\"$PATH\"");
        QStringList exports;
        if (php) {
            for (const auto &[name, value] :
                 PHPConfiguration::environment(php->executablePath, m_context.root)) {
                exports << QStringLiteral("export ") + name + QLatin1Char('=') + shellQuoted(value);
            }
        }
        const QString terminalFolder = KIVPaths::ensureDirectory(
            root + QStringLiteral("/terminal/") + site.id.toString(QUuid::WithoutBraces).toUpper());
        QStringList start{QStringLiteral("#!/bin/zsh"),
                          QStringLiteral("cd ") + shellQuoted(folder) + QStringLiteral(" || exit 1"),
                          pathLine};
        start << exports;
        if (tinker) {
            if (!php) {
                throw KIVError(QStringLiteral("Install PHP before opening Tinker."));
            }
            start << QStringLiteral("exec ") + shellQuoted(expressed(php->executablePath)) +
                         QStringLiteral(" artisan tinker");
            script = terminalFolder + QStringLiteral("/Tinker.command");
        } else {
            // The shell takes its start-up files from the terminal folder: that .zshrc hands over to
            // the user's own, then puts the site's folders and PHP settings back in front.
            const auto zdotdir = environment.find(QStringLiteral("ZDOTDIR"));
            QStringList zshrc{QStringLiteral("export ZDOTDIR=") +
                                  shellQuoted(zdotdir != environment.end() ? zdotdir->second : home),
                              QStringLiteral("[[ -r \"$ZDOTDIR/.zshrc\" ]] && source \"$ZDOTDIR/.zshrc\"")};
            if (zdotdir == environment.end()) {
                zshrc << QStringLiteral("unset ZDOTDIR");
            }
            zshrc << pathLine << QStringLiteral("rehash");
            zshrc << exports;
            FileCommit::writeAtomically(terminalFolder + QStringLiteral("/.zshrc"), lines(zshrc).toUtf8(),
                                        0600);
            start << QStringLiteral("export ZDOTDIR=") + shellQuoted(expressed(terminalFolder))
                  << QStringLiteral("exec /bin/zsh -i");
            script = terminalFolder + QStringLiteral("/Terminal.command");
        }
        FileCommit::writeAtomically(script, lines(start).toUtf8(), 0700);
    } catch (...) {
        runner->setError(errorReply(std::current_exception()).sentence);
        return;
    }
    const ProjectTerminal terminal = preferredTerminal();
    m_context.requests->add([runner, script, folder, terminal, root](CancellationToken) {
        return runner->perform(QStringLiteral("Opened ") + ProjectTerminals::rawValue(terminal),
                               [script, folder, terminal, root](CancellationToken) {
                                   return ProjectHandoff::openTerminal(script, folder, terminal, root);
                               });
    });
}

ProjectTerminal AppProjects::preferredTerminal() const
{
    const std::optional<QVariant> chosen = m_context.defaults->value(QStringLiteral("terminalApplication"));
    return ProjectTerminals::fromRawValue(chosen ? chosen->toString() : QString())
        .value_or(ProjectTerminal::terminal);
}

void AppProjects::openSource(const QString &file, int line)
{
    const std::optional<QVariant> editor = m_context.defaults->value(QStringLiteral("editor"));
    ProjectHandoff::openSource(file, line, editor ? editor->toString() : QStringLiteral("Xcode"));
}

void AppProjects::openEditor(const Site &site)
{
    const std::optional<QVariant> editor = m_context.defaults->value(QStringLiteral("editor"));
    ProjectHandoff::openFolder(site.path, editor ? editor->toString() : QStringLiteral("Xcode"));
}

} // namespace kiv
