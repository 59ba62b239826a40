#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QUuid>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "app/views/dumps/DumpEventFilter.h"
#include "core/foundation/CancellationToken.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace kiv {

class AppProjects;
class AppViewState;
class CopyButton;
class EmptyPanel;
class ErrorLine;
class InspectorCapture;
class InspectorDumpValueView;
class DumpEventListModel;
class OperationRunner;
class StatusBadge;

/// The Dumps page: the state of the event receiver with its start, pause and stop, the captured
/// events filtered by kind, project and text, and the selected event's value and source. It owns
/// no capture data: it lists a filtered copy of the capture's events and calls the capture.
class DumpsView final : public QWidget
{
    Q_OBJECT
public:
    /// What the page reads and runs; none of it is owned, and all of it outlives the page.
    struct Context
    {
        /// Runs the clear and reports failures.
        Ref<OperationRunner> runner;
        /// Opens the bridge set-up.
        Ref<AppViewState> viewState;
        /// Opens an event's source.
        Ref<AppProjects> projects;
        /// The events listed and cleared.
        Ref<InspectorCapture> capture;
    };

    explicit DumpsView(Context context, QWidget *parent = nullptr);
    ~DumpsView() override;

    /// The id of the selected visible event.
    std::optional<QUuid> selection() const { return m_selection; }
    /// True once the visible list matches the capture and the filters.
    bool isFilterCurrent() const;

private:
    struct FilterKey
    {
        std::vector<QUuid> ids;
        DumpEventFilter::Query query;
        bool operator==(const FilterKey &) const = default;
    };

    QWidget *makeHeader();
    QWidget *makeBanners();
    QWidget *makeContent();
    QWidget *makeDetail();
    QWidget *makeFooter();
    void makeToolBar();
    FilterKey currentKey() const;
    void followCapture();
    void startFilterPass();
    QCoro::Task<> filter(FilterKey key, std::vector<InspectorEvent> events, std::uint64_t pass,
                         CancellationToken cancel);
    void selectVisibleEvent();
    void showDumpEvent(const std::optional<QUuid> &id);
    void showState();
    void confirmClearHistory();
    void clearFilters();
    void openSetup();

    /// Empties the capture's events and saved history, recorded as "Cleared dump history".
    QCoro::Task<> clearHistory();

    Context m_context;
    DumpEventListModel *m_events = nullptr;
    std::optional<QUuid> m_selection;
    std::optional<FilterKey> m_appliedKey;
    std::optional<FilterKey> m_runningKey;
    std::uint64_t m_pass = 0;
    CancellationToken m_cancel;

    StatusBadge *m_status = nullptr;
    QComboBox *m_project = nullptr;
    QComboBox *m_kind = nullptr;
    QLineEdit *m_search = nullptr;
    QAction *m_listen = nullptr;
    QAction *m_pause = nullptr;
    QAction *m_clear = nullptr;
    QWidget *m_scope = nullptr;
    QLabel *m_scopeText = nullptr;
    ErrorLine *m_receiverError = nullptr;
    QWidget *m_history = nullptr;
    ErrorLine *m_historyError = nullptr;
    QPushButton *m_showRecovery = nullptr;
    QStackedWidget *m_content = nullptr;
    EmptyPanel *m_empty = nullptr;
    QPushButton *m_emptyAction = nullptr;
    QListView *m_list = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    QLabel *m_detailKind = nullptr;
    CopyButton *m_detailCopy = nullptr;
    QLabel *m_location = nullptr;
    QToolButton *m_openSource = nullptr;
    InspectorDumpValueView *m_value = nullptr;
    QLabel *m_historyText = nullptr;
    QLabel *m_count = nullptr;
};

} // namespace kiv
