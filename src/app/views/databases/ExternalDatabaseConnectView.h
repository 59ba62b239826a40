#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "app/views/databases/ExternalDatabaseWizardOperation.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kiv {

class BusyLine;
class ErrorLine;
class ExternalDatabaseBatchStep;
class ExternalDatabaseCredentialsStep;
class ExternalDatabaseDiscoveryStep;
class ExternalDatabaseHandoffStep;
class ExternalDatabaseManagementStep;
class ExternalDatabaseServerRead;
class PageHeading;
class RunLine;

/// The wizard that brings database servers of other local tools into KIV: it finds them (or takes
/// one entered by hand), asks whether KIV imports them into services of its own or keeps a
/// connection to them, checks that installations to import can be read and are stopped, takes each
/// server's credentials in turn, prepares one reviewed copy per server in the copy sheet, and
/// imports the whole batch one server after the other. Every private recovery server it started
/// is stopped when it closes. Each step is a widget of its own with its state and its run, and the
/// reading of the server in the form (its test or its snapshot) an object of its own; the wizard
/// shows one step at a time, owns the footer and the queue, and decides which step comes next.
class ExternalDatabaseConnectView final : public QDialog
{
    Q_OBJECT
public:
    struct Inputs
    {
        /// A saved connection to edit, a prefilled one, or a server to import; none: discovery.
        std::optional<ExternalDatabaseConnection> initial;
        /// Discovery lists only the found servers with these endpoints.
        std::optional<std::vector<ExternalDatabaseConnection>> offeredCandidates;
        /// Import `initial` even when it is saved.
        bool forceAdoption = false;
        /// Called just before the wizard closes after finishing.
        std::function<void()> onFinish;
    };

    ExternalDatabaseConnectView(DatabaseSheetContext context, Inputs inputs, QWidget *parent = nullptr);
    ~ExternalDatabaseConnectView() override;

    /// A test, check or import runs; Cancel cancels it instead of closing.
    bool isChecking() const { return m_operation.isRunning(); }
    void reject() override;

private:
    // State and flow (ExternalDatabaseConnectView.cpp).
    bool editing() const;
    QString heading() const;
    QString subtitle() const;
    ExternalDatabaseConnection enteredConnection() const;
    std::vector<ExternalDatabaseConnection> handoffSources() const;
    void follow();
    QCoro::Task<> appear();
    void load(const ExternalDatabaseConnection &connection);
    /// Fills in the connection's remembered password unless the form moved on or the user typed one.
    QCoro::Task<> loadPassword(ExternalDatabaseConnection connection);
    void invalidate();
    void cleanUp();
    void advance();
    void finish();
    void presentCopySheet();

    // The footer and the order of the steps (ExternalDatabaseConnectSteps.cpp).
    void makeFooter(QVBoxLayout *layout);
    void renderFooter();
    void leadingAction();
    void cancelAction();
    void mainAction();
    void formChanged();

    // Work (ExternalDatabaseConnectRuns.cpp).
    /// Saves the entered connection; the keyring may keep it waiting on its own prompt.
    QCoro::Task<> save();
    /// The save as the running operation, so the form waits for it.
    QCoro::Task<> runSave(ExternalDatabaseWizardOperation::Handle operation);
    /// Reads the server in the form, or opens the copy sheet of the snapshot already taken.
    void test();
    /// Where a read of the server leads: the save, the copy sheet, or its failure.
    void connectRead();
    void checkHandoff(bool verifyStopped);
    void runImports();

    DatabaseSheetContext m_context;
    Inputs m_inputs;

    std::vector<ExternalDatabaseConnection> m_queue;
    std::size_t m_queueIndex = 0;
    bool m_choosing = true;
    bool m_selectingManagement = false;
    bool m_showingHandoff = false;
    std::optional<QUuid> m_replacingImportID;
    bool m_reviewingBatch = false;
    std::optional<QString> m_error;
    ExternalDatabaseWizardOperation m_operation;
    bool m_copying = false;
    bool m_preparedFromSheet = false;
    bool m_writersPaused = false;
    bool m_saved = false;
    bool m_cleanedUp = false;

    PageHeading *m_heading = nullptr;
    QWidget *m_queueRow = nullptr;
    QLabel *m_queueText = nullptr;
    QProgressBar *m_queueBar = nullptr;
    QStackedWidget *m_steps = nullptr;
    ExternalDatabaseDiscoveryStep *m_discovery = nullptr;
    ExternalDatabaseManagementStep *m_management = nullptr;
    ExternalDatabaseHandoffStep *m_handoff = nullptr;
    ExternalDatabaseCredentialsStep *m_credentials = nullptr;
    ExternalDatabaseBatchStep *m_batch = nullptr;
    /// The test or snapshot of the server in the form, and what it read.
    ExternalDatabaseServerRead *m_read = nullptr;
    BusyLine *m_installing = nullptr;
    ErrorLine *m_errorBox = nullptr;
    QPushButton *m_leading = nullptr;
    RunLine *m_footerProgress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_main = nullptr;
    QPointer<QDialog> m_copySheet;
};

} // namespace kiv
