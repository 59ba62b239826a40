#pragma once

#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/support/Ref.h"
#include "app/views/updates/UpdatesReviewSheet.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kiv {

class AppSelection;
class ErrorLine;
class FittedListView;
class OperationRunner;
class RuntimeInstallQueue;
class RuntimeManager;
class RuntimeSiteWorkflow;
class ServiceManager;
class UpdateItemListModel;

/// The Updates page: every component the update coordinator knows with its version and update
/// state, a filter, the check, per-component and Update All updates after a review, which
/// components Update All and automatic updates include, and the app's own update check. It holds
/// no update logic: it reads the coordinator and its app updater and calls their operations.
class UpdatesPage final : public QWidget
{
    Q_OBJECT
public:
    /// What the page reads and runs; none of it is owned, and all of it outlives the page.
    struct Context
    {
        Ref<OperationRunner> runner;
        /// The actions are off while the sibling product holds the shared data folder.
        Ref<AppSelection> selection;
        Ref<UpdateCoordinator> updates;
        Ref<RuntimeManager> runtimes;
        Ref<ServiceManager> services;
        Ref<RuntimeInstallQueue> runtimeDownloads;
        /// Which sites a runtime's update restarts, for the review.
        Ref<RuntimeSiteWorkflow> runtimeWorkflow;
    };

    explicit UpdatesPage(Context context, QWidget *parent = nullptr);
    /// Cancels the check started when the page was first shown, if it still runs.
    ~UpdatesPage() override;

    /// The one-line state under the table.
    static QString summary(int eligible, bool hasError, bool hasLastCheck);

    /// The sheet shown for the current review; none while no review is open.
    UpdatesReviewSheet *reviewSheet() const { return m_sheet; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool actionsDisabled() const;
    QHBoxLayout *makeHeader(QWidget *content);
    QWidget *makeTable(QWidget *content);
    QVBoxLayout *makeCheckStatus(QWidget *content);
    void addAppUpdate(QWidget *content, QVBoxLayout *layout);
    void scheduleRefresh();
    void refresh();
    void showItems(const std::vector<UpdateCoordinator::Item> &items);
    void showCheckStatus(int eligible);
    void showAppUpdate();
    void repaintBusyRows();
    /// Opens the status detail label of each row from `first` to `last` that shows a detail, and
    /// closes it on each that no longer does; rows that leave take their label with them.
    void fitStatusDetails(int first, int last);
    /// Reviews the update of the shown component `id`, when it can be updated now.
    void reviewRow(const QString &id);
    void setIncluded(const QString &id, bool included);
    void reviewAll();
    void review(std::vector<UpdateCoordinator::Item> items, bool isIndividual);
    void apply(const UpdatesReview &review);

    Context m_context;
    bool m_refreshScheduled = false;
    bool m_didStartCheck = false;
    CancellationToken m_openingCheck;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_check = nullptr;
    QPushButton *m_updateAll = nullptr;
    QWidget *m_table = nullptr;
    UpdateItemListModel *m_rows = nullptr;
    FittedListView *m_list = nullptr;
    QLabel *m_empty = nullptr;
    QTimer *m_busyFrames = nullptr;
    QProgressBar *m_checking = nullptr;
    QLabel *m_summary = nullptr;
    QLabel *m_checkedAt = nullptr;
    ErrorLine *m_error = nullptr;
    QLabel *m_appVersion = nullptr;
    QLabel *m_appAvailable = nullptr;
    QProgressBar *m_appChecking = nullptr;
    QPushButton *m_appCheck = nullptr;
    ErrorLine *m_appError = nullptr;
    QLabel *m_appResult = nullptr;
    QPointer<UpdatesReviewSheet> m_sheet;
};

} // namespace kiv
