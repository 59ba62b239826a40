#pragma once

#include <map>

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/views/settings/SettingsWindow.h"

class QPushButton;
class QVBoxLayout;

namespace kiv {

class ErrorLine;

/// The Development page of the Settings window: the parked project folders, whether each starts
/// its sites when KIV opens, and adding or removing a folder. Removing only forgets the folder.
/// Over a site list this version may not change, each of these is off and the page says why.
class DevelopmentSettingsPage final : public QWidget
{
    Q_OBJECT
public:
    /// The context's runner shows the refusals of the folder changes.
    explicit DevelopmentSettingsPage(const SettingsWindow::Context &context, QWidget *parent = nullptr);

private:
    void showFolders();
    QWidget *makeFolderRow(const QString &folder);
    void scheduleRefresh();
    /// Awaits a change of the parked folders the registry saves in the background, then shows
    /// them as stored; its failure passes through to the runner, which reports it.
    QCoro::Task<> saveFolderChange(QCoro::Task<> saving);

    Ref<OperationRunner> m_runner;
    Ref<AppProjects> m_projects;
    Ref<SiteManager> m_sites;
    ErrorLine *m_refusal = nullptr; ///< why the folders cannot be changed, when they cannot
    QPushButton *m_add = nullptr;
    QVBoxLayout *m_folders = nullptr;
    std::map<QString, QWidget *> m_rows; // by folder; owned by the page
    bool m_refreshScheduled = false;
};

} // namespace kiv
