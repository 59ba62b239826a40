#pragma once

#include <functional>

#include <QUrl>

class QWidget;

namespace kiv {

class AppModel;
class AppViewState;
struct Site;

/// The commands a site offers wherever the sites pages show it (toolbar, context menu, detail
/// pane). Each runs through the model's operation runner in the background, so its outcome
/// reaches the activity log and, on failure, the error banner.
namespace SiteActions {

void start(AppModel *model, const Site &site);
/// Stops the site and waits until its processes have ended: "Stopped NAME".
void stop(AppModel *model, const Site &site);
/// Stops and starts the site again: "Restarted NAME".
void restart(AppModel *model, const Site &site);
/// Forgets the site, stopping it first; its folder and files stay: "Removed NAME". The caller
/// has asked the user.
void remove(AppModel *model, const Site &site);
/// The address the site is reached at: its `.test` address while local routing serves it, else
/// its own local address.
QUrl address(AppModel *model, const Site &site);
void openInBrowser(AppModel *model, const Site &site);
/// Hands an address or a local file or folder to the desktop's default application; when none
/// takes it, the error banner says so.
void openWithDesktop(AppViewState *state, const QUrl &location);

/// Asks for a folder whose projects all become sites and hands it to the model to park.
void parkFolder(AppModel *model, QWidget *parent);
/// Asks for a project folder and links it as a site; `finished` is called either way.
void addSiteFolder(AppModel *model, QWidget *parent, std::function<void()> finished);

} // namespace SiteActions
} // namespace kiv
