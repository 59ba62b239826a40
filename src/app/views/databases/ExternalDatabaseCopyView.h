#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/externaldb/copy/ExternalDatabaseCopyReview.h"
#include "core/foundation/CancellationToken.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kiv {

class BusyLine;
class ErrorLine;
class ExternalDatabaseCopyManager;

/// The sheet that prepares the import of one server: the user picks its databases and names the
/// new service, which keeps the server's port; the sheet's own copy manager reviews the plan and
/// the reviewed plan goes back to the host through `onPrepared`. Nothing is copied here.
class ExternalDatabaseCopyView final : public QDialog
{
    Q_OBJECT
public:
    struct Inputs
    {
        /// Where the databases are read: the server, or the private server on a snapshot.
        ExternalDatabaseConnection connection;
        QString password;
        ExternalDatabaseProbe probe;
        bool sourceWasRecovered = false;
        /// The server as the user entered it: shown as the source, and the default name and port.
        ExternalDatabaseConnection originalConnection;
        /// Ports the other prepared imports of the batch will occupy.
        std::set<int> reservedPorts;
        /// Names the other prepared imports of the batch will take.
        std::set<QString> reservedNames;
        std::function<void(const ExternalDatabaseCopyReview &)> onPrepared;
    };

    ExternalDatabaseCopyView(DatabaseSheetContext context, Inputs inputs, QWidget *parent = nullptr);
    ~ExternalDatabaseCopyView() override;

    bool isBusy() const { return m_busy; }
    void reject() override;

protected:
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeChoice();
    QWidget *makeReview();
    void follow();
    void showReview();
    void primary();
    QCoro::Task<> prepare();

    DatabaseSheetContext m_context;
    Inputs m_inputs;
    std::unique_ptr<ExternalDatabaseCopyManager> m_copier;
    std::set<QString> m_selected;
    int m_port = 0;
    int m_suggestedPort = 0;
    std::optional<ExternalDatabaseCopyReview> m_review;
    bool m_busy = false;
    CancellationToken m_cancel;

    QScrollArea *m_scroll = nullptr;
    QStackedWidget *m_steps = nullptr;
    QWidget *m_choice = nullptr;
    QWidget *m_reviewStep = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_selectAll = nullptr;
    std::vector<QCheckBox *> m_boxes;
    QLineEdit *m_name = nullptr;
    QLabel *m_from = nullptr;
    QLabel *m_destination = nullptr;
    QLabel *m_version = nullptr;
    QLabel *m_databases = nullptr;
    QLabel *m_size = nullptr;
    QToolButton *m_disclosure = nullptr;
    QWidget *m_details = nullptr;
    QVBoxLayout *m_detailsLayout = nullptr;
    BusyLine *m_progress = nullptr;
    ErrorLine *m_error = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_primary = nullptr;
};

} // namespace kiv
