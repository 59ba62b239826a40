#pragma once

#include <QPointer>
#include <QWidget>

namespace kiv {

class AppModel;
class ExternalDatabaseConnectView;
class MigrationGuidesView;

/// The help window "KIV Help": a short orientation in cards, and the ways to the migration guides
/// and to bringing databases over from other local tools. It reads nothing from the model; the
/// database sheet it opens does.
class KIVHelpView final : public QWidget
{
    Q_OBJECT
public:
    /// A window of its own, owned by `mainWindow`.
    KIVHelpView(AppModel *model, QWidget *mainWindow);

    /// The sheets it shows now, if any.
    MigrationGuidesView *migrationGuides() const;
    ExternalDatabaseConnectView *databases() const;

private:
    void showMigrationGuides();
    void showDatabases();

    AppModel *m_model = nullptr; // not owned
    QPointer<MigrationGuidesView> m_guides;
    QPointer<ExternalDatabaseConnectView> m_databases;
};

} // namespace kiv
