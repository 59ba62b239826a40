#pragma once

#include <map>

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QPushButton;
class QVBoxLayout;

namespace kiv {

class AppProjects;
class ErrorLine;
class OperationRunner;
class SiteManager;

/// The Development page of the Settings window: the parked project folders, whether each starts
/// its sites when KIV opens, and adding or removing a folder. Removing only forgets the folder.
/// Over a site list this version may not change, each of these is off and the page says why.
class DevelopmentSettingsPage final : public QWidget
{
    Q_OBJECT
public:
    /// `runner` shows the refusals of the folder changes; none is owned.
    DevelopmentSettingsPage(OperationRunner *runner, AppProjects *projects, SiteManager *sites,
                            QWidget *parent = nullptr);

private:
    void showFolders();
    QWidget *makeFolderRow(const QString &folder);
    void scheduleRefresh();
    /// Awaits a change of the parked folders the registry saves in the background, then shows
    /// them as stored; its failure passes through to the runner, which reports it.
    QCoro::Task<> saveFolderChange(QCoro::Task<> saving);

    OperationRunner *m_runner = nullptr;
    AppProjects *m_projects = nullptr;
    SiteManager *m_sites = nullptr;
    ErrorLine *m_refusal = nullptr; ///< why the folders cannot be changed, when they cannot
    QPushButton *m_add = nullptr;
    QVBoxLayout *m_folders = nullptr;
    std::map<QString, QWidget *> m_rows; // by folder; owned by the page
    bool m_refreshScheduled = false;
};

} // namespace kiv
