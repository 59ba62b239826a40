#pragma once

#include <map>

#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace kiv {

class AppModel;

/// The Development page of the Settings window: the parked project folders, whether each starts
/// its sites when KIV opens, and adding or removing a folder. Removing only forgets the folder.
class DevelopmentSettingsPage final : public QWidget
{
    Q_OBJECT
public:
    explicit DevelopmentSettingsPage(AppModel *model, QWidget *parent = nullptr);

private:
    void showFolders();
    QWidget *makeFolderRow(const QString &folder);
    void scheduleRefresh();

    AppModel *m_model = nullptr; // not owned
    QVBoxLayout *m_folders = nullptr;
    std::map<QString, QWidget *> m_rows; // by folder; owned by the page
    bool m_refreshScheduled = false;
};

} // namespace kiv
