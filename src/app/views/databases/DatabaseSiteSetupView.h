#pragma once

#include <optional>

#include <QDialog>
#include <QStringList>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/sitesetup/DatabaseSiteSetup.h"
#include "core/foundation/DataRoot.h"
#include "core/sites/Site.h"

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace kiv {

class AppViewState;
class BusyLine;
class BusySheetLock;
class EmptyPanel;
class ErrorLine;
class OperationRunner;
class PageHeading;
class SiteManager;
struct DatabaseSheetContext;

/// The sheet that points one Laravel or WordPress site at one database of a server: the site's
/// configuration file is reviewed setting by setting, then rewritten after a private backup.
/// Reading and writing run off the main thread; the sheet records the success in the activity
/// log and hands nothing back.
class DatabaseSiteSetupView final : public QDialog
{
    Q_OBJECT
public:
    /// The site backups go under the context's data root; the outcome is recorded in its view
    /// state's activity log, and its runner reports what the sheet's reading and writing run into.
    DatabaseSiteSetupView(const DatabaseSheetContext &context, ExternalDatabaseConnection connection,
                          QString password, QStringList databases, QWidget *parent = nullptr);

    bool isWorking() const;

private:
    enum class Phase
    {
        choose,
        review,
        updated,
    };
    Phase phase() const;
    std::vector<Site> listedSites() const;
    QWidget *makeChoosePage();
    QWidget *makeReviewPage();
    QWidget *makeUpdatedPage();
    QHBoxLayout *makeButtons();
    void connectControls();
    void fillSites();
    void follow();
    void showReview();
    void primary();
    QCoro::Task<> prepare();
    QCoro::Task<> apply();

    Ref<OperationRunner> m_runner;
    Ref<SiteManager> m_sites;
    Ref<AppViewState> m_state;
    DataRoot m_root;
    ExternalDatabaseConnection m_connection;
    QString m_password;
    QStringList m_databases;
    std::optional<DatabaseSiteSetupReview> m_review;
    std::optional<QString> m_backup;
    /// Held while the file is read or written: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;

    PageHeading *m_heading = nullptr;
    QScrollArea *m_scroll = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_form = nullptr;
    QComboBox *m_site = nullptr;
    QComboBox *m_database = nullptr;
    EmptyPanel *m_noSites = nullptr;
    QWidget *m_reviewPage = nullptr;
    QLabel *m_reviewHeading = nullptr;
    QGridLayout *m_changes = nullptr;
    QVBoxLayout *m_reviewWarnings = nullptr;
    QWidget *m_updatedPage = nullptr;
    QVBoxLayout *m_updatedWarnings = nullptr;
    BusyLine *m_busy = nullptr;
    ErrorLine *m_error = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_showBackup = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_primary = nullptr;
    QPushButton *m_done = nullptr;
};

} // namespace kiv
