#pragma once

#include <map>
#include <optional>

#include <QStringDecoder>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/views/sites/SitesContext.h"
#include "core/projects/ProjectTask.h"
#include "core/projects/ProjectTaskKind.h"
#include "core/sites/Site.h"

class QFile;
class QFileSystemWatcher;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kiv {

class ErrorLine;

/// The project's developer commands (queue worker, scheduler, Reverb, the front-end dev server,
/// the Composer and npm installs): each with its state, a Start or Stop button and its log.
class ProjectTasksCard final : public KIVCard
{
    Q_OBJECT
public:
    explicit ProjectTasksCard(const SitesContext &context, QWidget *parent = nullptr);

    void show(const Site &site);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Row
    {
        QWidget *row = nullptr;
        QLabel *state = nullptr;
        QPushButton *toggle = nullptr;
        QPushButton *log = nullptr;
        /// The port a Reverb or front-end run is given; none for the other kinds.
        QSpinBox *port = nullptr;
        /// The user chose the port, so it is no longer replaced by a suggestion.
        bool portChosen = false;
    };
    /// The row of `kind`, made when a site it fits is first shown: most sites are offered only
    /// some of the tasks, and each row is a handful of widgets.
    Row &rowOf(ProjectTaskKind kind);
    Row &makeRow(ProjectTaskKind kind, int position);
    /// The log panel, made when a log is first shown: most sites never show one, and a text
    /// editor with its monospaced font is not small.
    void makeLog();
    void toggle(ProjectTaskKind kind);
    QCoro::Task<> start(ProjectTaskKind kind, Site site);
    void showLog(ProjectTaskKind kind);
    void reloadLog();
    /// Shows the end of the log at `path` afresh, from its `size` bytes.
    void showLogTail(QFile &file, const QString &path, qint64 size);
    void update();
    void showPort(Row &row, const std::optional<ProjectTask> &task);

    Ref<OperationRunner> m_runner;
    Ref<ProjectTaskManager> m_projectTasks;
    Ref<AppSiteStart> m_siteStart;
    std::optional<Site> m_site;
    std::map<ProjectTaskKind, Row> m_rows;
    /// Starts this card has begun and not yet finished, so a second press cannot start twice.
    std::map<ProjectTaskKind, bool> m_starting;
    std::optional<ProjectTaskKind> m_logShown;
    /// None until a log is first shown.
    QPlainTextEdit *m_log = nullptr;
    /// The log file the panel shows and how much of it has been read: a write appends only what
    /// is new, so a selection and the scroll position survive it.
    QString m_logPath;
    qint64 m_logRead = 0;
    /// Keeps a character split between two writes whole.
    QStringDecoder m_logDecoder{QStringDecoder::Utf8};
    QFileSystemWatcher *m_logWatch = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv
