#pragma once

#include <QString>

#include "app/support/Ref.h"
#include "core/foundation/DataRoot.h"

namespace kiv {

class AppViewState;
class BackgroundTask;
class OperationRunner;
enum class ProjectTerminal;
class RuntimeManager;
struct Site;
class SiteManager;
class UserDefaults;

/// Bringing folders into the app, as a site or a folder of projects, and handing a site's project
/// to the user's terminal and editor. Owned by the app's model, which outlives it.
class AppProjects final
{
public:
    /// What it works with; every pointer is the model's and outlives it.
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<AppViewState> viewState;
        Ref<SiteManager> sites;
        Ref<RuntimeManager> runtimes;
        Ref<const UserDefaults> defaults;
        DataRoot root;
        /// The model's background requests, which shut-down waits for.
        Ref<BackgroundTask> requests;
    };

    explicit AppProjects(Context context);
    AppProjects(const AppProjects &) = delete;
    AppProjects &operator=(const AppProjects &) = delete;

    /// Asks for a folder and links it as a site, or parks it as a folder of projects.
    void chooseDirectory(bool park);
    /// What `chooseDirectory` does with the chosen folder.
    void addFolder(const QString &folder, bool park);
    /// Opens the site's folder in the chosen terminal as an interactive zsh with the site's
    /// runtimes first on PATH, or runs Laravel Tinker there (or in Tinkerwell).
    void openTerminal(const Site &site, bool tinker);
    /// The terminal the user chose in Settings ("terminalApplication"), else the default one.
    ProjectTerminal preferredTerminal() const;
    /// Opens a source location in the chosen editor.
    void openSource(const QString &file, int line);
    /// Opens the site's folder in the chosen editor, or in the file manager.
    void openEditor(const Site &site);

private:
    Context m_context;
};

} // namespace kiv
