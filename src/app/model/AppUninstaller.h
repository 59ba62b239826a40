#pragma once

#include <functional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"

namespace kiv {

class LocalRoutingManager;
class LoginItemManager;
class OperationRunner;
class RuntimeManager;
class SiteManager;
class UserDefaults;
struct UninstallReview;

/// Takes KIV off this computer: says what would go, then removes exactly that. Owned by the
/// app's model, whose managers outlive it.
class AppUninstaller final
{
public:
    struct Context
    {
        /// The running app's program, which the installation is found by; empty: this process's own.
        QString program;
        /// dpkg's folder of files lists, which tells a packaged installation; empty: dpkg's own.
        QString dpkgInfo;
        Ref<SiteManager> sites;
        Ref<RuntimeManager> runtimes;
        Ref<LocalRoutingManager> localRouting;
        Ref<LoginItemManager> loginItem;
        Ref<UserDefaults> defaults;
        /// Runs and reports the uninstall sheet's work.
        Ref<OperationRunner> runner;
        /// Stops everything the app runs; the files go only after it.
        std::function<QCoro::Task<>()> shutDown;
        /// Asks the app to quit, once everything is gone.
        std::function<void()> quit;
        /// Notes a line in the activity log (and the app's standard error).
        std::function<void(const QString &)> record;
    };

    explicit AppUninstaller(Context context);
    AppUninstaller(const AppUninstaller &) = delete;
    AppUninstaller &operator=(const AppUninstaller &) = delete;

    /// Where the uninstall sheet launches the uninstall.
    OperationRunner &runner() const { return *m_context.runner; }

    /// What uninstalling would remove, read now; changes nothing. Throws KIVError when this is no
    /// installed app, when data removal is asked of a data root the environment chose, or with a
    /// shell file's refusal.
    UninstallReview review(bool removeData) const;
    /// Takes away what KIV set up outside its files (the routing helper, the login item, the
    /// shells' PATH block and, with `removeData`, the certificate trust), stops everything, moves
    /// the reviewed files to the Trash, forgets the preferences with `removeData` and asks the app
    /// to quit. A program a Debian package installed stays, for apt to remove; the last line
    /// logged says how. The first failing step ends it with its error; earlier steps stay done.
    QCoro::Task<> uninstall(bool removeData);

private:
    Context m_context;
};

} // namespace kiv
