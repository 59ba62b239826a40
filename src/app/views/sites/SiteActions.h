#pragma once

#include <functional>

#include <QUrl>

class QWidget;

namespace kiv {

class AppProjects;
class AppSiteStart;
class AppViewState;
class LocalRoutingManager;
class OperationRunner;
struct Site;
class SiteManager;

/// The commands a site offers wherever the sites pages show it (toolbar, context menu, detail
/// pane). Each runs through the operation runner in the background, so its outcome reaches the
/// activity log and, on failure, the error banner. Every pointer outlives the window.
namespace SiteActions {

void start(OperationRunner *runner, AppSiteStart *siteStart, const Site &site);
/// Stops the site and waits until its processes have ended: "Stopped NAME".
void stop(OperationRunner *runner, SiteManager *sites, const Site &site);
/// Stops and starts the site again: "Restarted NAME".
void restart(OperationRunner *runner, SiteManager *sites, AppSiteStart *siteStart, const Site &site);
/// Forgets the site, stopping it first; its folder and files stay: "Removed NAME". The caller
/// has asked the user.
void remove(OperationRunner *runner, SiteManager *sites, const Site &site);
/// The address the site is reached at: its `.test` address while local routing serves it, else
/// its own local address.
QUrl address(const LocalRoutingManager *routing, const Site &site);
void openInBrowser(AppViewState *state, const LocalRoutingManager *routing, const Site &site);
/// Hands an address or a local file or folder to the desktop's default application; when none
/// takes it, the error banner says so.
void openWithDesktop(AppViewState *state, const QUrl &location);

/// Asks for a folder whose projects all become sites and hands it to `projects` to park.
void parkFolder(AppProjects *projects, QWidget *parent);
/// Asks for a project folder and links it as a site; `finished` is called either way.
void addSiteFolder(AppProjects *projects, QWidget *parent, std::function<void()> finished);

} // namespace SiteActions
} // namespace kiv
