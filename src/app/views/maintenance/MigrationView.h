#pragma once

#include <functional>
#include <set>

#include <QDialog>

#include "app/support/Ref.h"
#include "core/sites/SiteMigration.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kiv {

class AppViewState;
class BusySheetLock;
class OperationRunner;
class SiteManager;

/// The sheet "Bring your sites along.": the sites that Ruru or Valet have configured, found when
/// the sheet opens, each offered as a KIV site of its own (those not linked yet checked), and the
/// import of the checked ones, stopped, with their PHP versions and, by choice, their aliases and
/// certificates. It only reads the other tool's configuration and never starts a site.
class MigrationView final : public QDialog
{
    Q_OBJECT
public:
    /// The sheet that brings databases over from other tools, made over `parent`, which deletes
    /// it when it closes.
    using DatabasesSheetMaker = std::function<QDialog *(QWidget *parent)>;

    /// What the sheet reads and runs; none of it is owned, and all of it outlives the sheet.
    struct Context
    {
        /// Records the import.
        Ref<OperationRunner> runner;
        /// Selects the first imported site.
        Ref<AppViewState> viewState;
        /// Where the sites are imported.
        Ref<SiteManager> sites;
        DatabasesSheetMaker makeDatabasesSheet;
    };

    explicit MigrationView(Context context, QWidget *parent = nullptr);

    const SiteMigrationReport &report() const { return m_report; }
    const std::set<QString> &selected() const { return m_selected; }
    bool isImporting() const;

    /// The line under a candidate's name: "PHP 8.3 · 2 aliases · HTTPS certificate", empty when
    /// none of its parts applies.
    static QString detailLine(const SiteMigrationCandidate &candidate);

private:
    QWidget *makeCandidates();
    void showState();
    QCoro::Task<> importSelected();

    Context m_context;
    SiteMigrationReport m_report;
    std::set<QString> m_selected;
    std::optional<QString> m_error;
    /// Held while the sites are imported: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;
    QLabel *m_errorText = nullptr;
    QCheckBox *m_aliases = nullptr;
    QCheckBox *m_certificates = nullptr;
    QPushButton *m_databases = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_add = nullptr;
};

} // namespace kiv
