#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QUuid>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "app/views/logs/LogSources.h"
#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorLogs.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QTimer;

namespace kiv {

class AppProjects;
class AppViewState;
class ElidedLabel;
class EmptyPanel;
class ErrorLine;
class InspectorLogDetailView;
class InspectorLogReader;
class LogEntryListModel;
class OperationRunner;
class ServiceManager;
class SiteManager;

/// The Logs page: the latest part of one chosen log as parsed entries, newest first, with a level
/// filter, a search, a live mode that reads the file again while it grows, and the selected
/// entry in full. It owns no files and writes nothing.
class LogsView final : public QWidget
{
    Q_OBJECT
public:
    /// How much of a file one read takes: its end.
    static constexpr std::int64_t readBytes = 500'000;

    /// What the page reads and runs; none of it is owned, and all of it outlives the page.
    struct Context
    {
        /// Reports the failures of its reads.
        Ref<OperationRunner> runner;
        /// Opens the log another page asks for.
        Ref<AppViewState> viewState;
        /// Opens an entry's source.
        Ref<AppProjects> projects;
        /// The sites and services whose logs are read.
        Ref<SiteManager> sites;
        Ref<ServiceManager> services;
    };

    explicit LogsView(Context context, QWidget *parent = nullptr);
    ~LogsView() override;

    /// The path of the source shown, if any.
    std::optional<QString> selectedSourcePath() const;
    const std::vector<LogSource> &sources() const { return m_sources; }
    /// Reads the shown source again; `force` reads it even when it did not change.
    void refresh(bool force);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeContent();
    QWidget *makeFooter();
    void makeToolBar();
    void discover();
    QCoro::Task<> runDiscovery(std::vector<LogSource> explicitSources, std::vector<LogSource> directories,
                               std::uint64_t run);
    QCoro::Task<> read(QString path, bool force, QUuid refresh);
    void applySnapshot(InspectorLogSnapshot snapshot, QUuid generation);
    void startFilter();
    QCoro::Task<> filter(std::vector<InspectorLogEntry> entries, QString level, QString search,
                         std::uint64_t run, CancellationToken cancel);
    void sourceChosen();
    void chooseFile();
    /// Shows `path`, offered among the sources from now on when it is none of them.
    void showFile(const QString &path);
    void showAskedLog();
    void showSelection();
    void showState();

    Context m_context;
    std::shared_ptr<InspectorLogReader> m_reader;
    std::vector<QString> m_opened;
    std::vector<LogSource> m_sources;
    std::optional<QString> m_selectedPath;
    std::optional<QString> m_shownPath;
    InspectorLogSnapshot m_snapshot;
    QUuid m_snapshotRevision = QUuid::createUuid();
    QUuid m_refreshID = QUuid::createUuid();
    std::optional<std::int64_t> m_selectedEntry;
    std::optional<QString> m_error;
    std::uint64_t m_discoveryRun = 0;
    std::uint64_t m_filterRun = 0;
    CancellationToken m_filterCancel;

    LogEntryListModel *m_entries = nullptr;
    QTimer *m_discoveryTimer = nullptr;
    QTimer *m_liveTimer = nullptr;
    /// Set while the page is off screen: no source is listed or read until it shows again.
    bool m_readingPaused = false;
    QComboBox *m_source = nullptr;
    QComboBox *m_level = nullptr;
    QCheckBox *m_live = nullptr;
    QLineEdit *m_search = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_reveal = nullptr;
    ErrorLine *m_errorLine = nullptr;
    QStackedWidget *m_content = nullptr;
    EmptyPanel *m_noEntries = nullptr;
    QListView *m_list = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    InspectorLogDetailView *m_detail = nullptr;
    ElidedLabel *m_path = nullptr;
    QLabel *m_truncated = nullptr;
    QLabel *m_count = nullptr;
};

} // namespace kiv
