#pragma once

#include <functional>

#include "app/shell/TrayMenu.h"
#include "app/views/databases/DatabaseSheetContext.h"
#include "app/views/debugger/DebuggerPageContext.h"
#include "app/views/dumps/DumpsView.h"
#include "app/views/logs/LogsView.h"
#include "app/views/mail/MailView.h"
#include "app/views/maintenance/MigrationView.h"
#include "app/views/runtimes/RuntimesPage.h"
#include "app/views/services/AddServiceSheet.h"
#include "app/views/services/ServicesContext.h"
#include "app/views/settings/LocalRoutingView.h"
#include "app/views/settings/SettingsWindow.h"
#include "app/views/sharing/SharingView.h"
#include "app/views/sites/SitesContext.h"
#include "app/views/updates/UpdatesPage.h"

class QDialog;
class QWidget;

namespace kiv {

class AppModel;

// What each area of the window is handed, taken from the app's model in one place: the window
// builds its pages and sheets with these, and the page tests build theirs with the same.

SitesContext sitesContextOf(AppModel &model);
DatabaseSheetContext databaseSheetContextOf(AppModel &model);
DebuggerPageContext debuggerContextOf(AppModel &model);
ServicesContext servicesContextOf(AppModel &model);
AddServiceSheet::Context addServiceContextOf(AppModel &model);
RuntimesPage::Context runtimesContextOf(AppModel &model);
UpdatesPage::Context updatesContextOf(AppModel &model);
SettingsWindow::Context settingsContextOf(AppModel &model);
LocalRoutingView::Context localRoutingContextOf(AppModel &model);
TrayMenu::Context trayMenuContextOf(AppModel &model);
DumpsView::Context dumpsContextOf(AppModel &model);
LogsView::Context logsContextOf(AppModel &model);
MailView::Context mailContextOf(AppModel &model);
SharingView::Context sharingContextOf(AppModel &model);
MigrationView::Context migrationContextOf(AppModel &model);

/// The sheet that brings databases over from other tools, which the help window and the site
/// migration sheet open over themselves.
std::function<QDialog *(QWidget *parent)> databasesSheetMakerOf(AppModel &model);

} // namespace kiv
