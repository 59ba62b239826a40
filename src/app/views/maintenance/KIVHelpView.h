#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

namespace kiv {

class MigrationGuidesView;

/// The help window "KIV Help": a short orientation in cards, and the ways to the migration guides
/// and to bringing databases over from other local tools. It reads nothing of the app; the
/// database sheet it opens does.
class KIVHelpView final : public QWidget
{
    Q_OBJECT
public:
    /// The sheet that brings databases over from other tools, made over `parent`, which deletes
    /// it when it closes.
    using DatabasesSheetMaker = std::function<QDialog *(QWidget *parent)>;

    /// A window of its own, owned by `parent`, the main window.
    KIVHelpView(DatabasesSheetMaker makeDatabasesSheet, QWidget *parent);

    /// The sheets it shows now, if any.
    MigrationGuidesView *migrationGuides() const;
    QDialog *databases() const;

private:
    void showMigrationGuides();
    void showDatabases();

    DatabasesSheetMaker m_makeDatabasesSheet;
    QPointer<MigrationGuidesView> m_guides;
    QPointer<QDialog> m_databases;
};

} // namespace kiv
