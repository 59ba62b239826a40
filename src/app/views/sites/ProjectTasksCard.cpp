#include "app/views/sites/ProjectTasksCard.h"

#include <algorithm>

#include <QBoxLayout>
#include <QFile>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextCursor>

#include "app/model/AppSiteStart.h"
#include "app/model/OperationRunner.h"
#include "app/support/ErrorLine.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/projects/ProjectTaskManager.h"

namespace kiv {

namespace {

/// The end of a task's log that the pane shows.
constexpr qint64 logTail = 64 * 1024;
/// About eight lines of the task log.
constexpr int logHeight = 140;
/// The lines the panel keeps while a chatty task appends; the oldest go first.
constexpr int logLines = 5000;

constexpr ProjectTaskKind allKinds[] = {ProjectTaskKind::queue,           ProjectTaskKind::scheduler,
                                        ProjectTaskKind::reverb,          ProjectTaskKind::frontend,
                                        ProjectTaskKind::composerInstall, ProjectTaskKind::npmInstall};

/// The tasks that fit a kind of site; the task manager refuses the others anyway.
bool fits(ProjectTaskKind task, SiteKind site)
{
    switch (site) {
    case SiteKind::laravel:
        return true;
    case SiteKind::php:
        return task == ProjectTaskKind::composerInstall || task == ProjectTaskKind::npmInstall ||
               task == ProjectTaskKind::frontend;
    case SiteKind::node:
    case SiteKind::staticSite:
        return task == ProjectTaskKind::npmInstall || task == ProjectTaskKind::frontend;
    case SiteKind::proxy:
        return false;
    }
    return false;
}

QString stateText(const std::optional<ProjectTask> &task)
{
    if (!task) {
        return QStringLiteral("Not started");
    }
    if (task->isRunning) {
        return task->port ? QStringLiteral("Running on port %1").arg(*task->port) : QStringLiteral("Running");
    }
    return task->exitCode ? QStringLiteral("Exited (%1)").arg(*task->exitCode) : QStringLiteral("Stopped");
}

} // namespace

ProjectTasksCard::ProjectTasksCard(const SitesContext &context, QWidget *parent)
    : KIVCard(QStringLiteral("Tasks"), parent)
    , m_runner(context.runner)
    , m_projectTasks(context.projectTasks)
    , m_siteStart(context.siteStart)
    , m_logWatch(new QFileSystemWatcher(this))
{
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("taskError"));
    addWidget(m_error);
    connect(m_logWatch, &QFileSystemWatcher::fileChanged, this, &ProjectTasksCard::reloadLog);
    connect(m_projectTasks, &ProjectTaskManager::changed, this, &ProjectTasksCard::update);
}

ProjectTasksCard::Row &ProjectTasksCard::rowOf(ProjectTaskKind kind)
{
    if (const auto made = m_rows.find(kind); made != m_rows.end()) {
        return made->second;
    }
    // Rows stay in the order of the kinds, whichever site asked for them first.
    const auto before = std::count_if(m_rows.begin(), m_rows.end(), [kind](const auto &made) {
        return std::find(std::begin(allKinds), std::end(allKinds), made.first) <
               std::find(std::begin(allKinds), std::end(allKinds), kind);
    });
    return makeRow(kind, static_cast<int>(before));
}

ProjectTasksCard::Row &ProjectTasksCard::makeRow(ProjectTaskKind kind, int position)
{
    Row row;
    row.row = new QWidget(this);
    auto *layout = new QHBoxLayout(row.row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *symbol = smallSymbol(ProjectTaskKinds::symbol(kind), row.row);
    layout->addWidget(symbol);
    // The state goes under the title, not beside it: "Running on port 18080" beside the port box
    // and the buttons made the row wider than the pane at the window's first-run size. It may
    // also break before the port: in a wide face (DejaVu Sans, Debian's default) the title's
    // column was still 9 pixels too wide for the pane.
    auto *names = new QVBoxLayout;
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(0);
    names->addWidget(plainLabel(ProjectTaskKinds::title(kind), row.row));
    row.state = plainLabel(row.row);
    row.state->setObjectName(QStringLiteral("taskState-") + ProjectTaskKinds::rawValue(kind));
    TextStyles::makeSecondary(row.state);
    row.state->setWordWrap(true);
    names->addWidget(row.state);
    layout->addLayout(names, 1);
    if (ProjectTaskKinds::takesPort(kind)) {
        row.port = new QSpinBox(row.row);
        row.port->setObjectName(QStringLiteral("taskPort-") + ProjectTaskKinds::rawValue(kind));
        row.port->setAccessibleName(ProjectTaskKinds::title(kind) + QStringLiteral(" Port"));
        row.port->setRange(1024, 65535);
        row.port->setPrefix(QStringLiteral("Port "));
        layout->addWidget(row.port);
        connect(row.port, &QSpinBox::valueChanged, this, [this, kind] { m_rows[kind].portChosen = true; });
    }
    row.toggle = new QPushButton(row.row);
    row.toggle->setObjectName(QStringLiteral("taskToggle-") + ProjectTaskKinds::rawValue(kind));
    layout->addWidget(row.toggle);
    row.log = new QPushButton(Symbols::icon(QStringLiteral("doc.text")), QStringLiteral("Log"), row.row);
    row.log->setObjectName(QStringLiteral("taskLog-") + ProjectTaskKinds::rawValue(kind));
    row.log->setAccessibleName(ProjectTaskKinds::title(kind) + QStringLiteral(" Log"));
    layout->addWidget(row.log);
    connect(row.toggle, &QPushButton::clicked, this, [this, kind] { toggle(kind); });
    connect(row.log, &QPushButton::clicked, this, [this, kind] { showLog(kind); });
    insertWidget(position, row.row);
    return m_rows.emplace(kind, row).first->second;
}

void ProjectTasksCard::makeLog()
{
    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("taskLog"));
    m_log->setAccessibleName(QStringLiteral("Task Log"));
    m_log->setReadOnly(true);
    m_log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_log->setMinimumHeight(logHeight);
    m_log->setMaximumBlockCount(logLines);
    addWidget(m_log);
}

void ProjectTasksCard::show(const Site &site)
{
    if (!m_site || m_site->id != site.id) {
        m_error->setMessage(std::nullopt);
        m_logShown.reset();
        m_logPath.clear();
        if (m_log) {
            m_log->setVisible(false);
        }
        m_starting.clear();
        for (auto &[kind, row] : m_rows) {
            row.portChosen = false;
        }
    }
    m_site = site;
    setVisible(site.kind != SiteKind::proxy);
    update();
}

void ProjectTasksCard::update()
{
    if (!m_site) {
        return;
    }
    for (const ProjectTaskKind kind : allKinds) {
        if (!fits(kind, m_site->kind)) {
            if (const auto made = m_rows.find(kind); made != m_rows.end()) {
                made->second.row->setVisible(false);
            }
            continue;
        }
        Row &row = rowOf(kind);
        row.row->setVisible(true);
        const std::optional<ProjectTask> task = m_projectTasks->task(*m_site, kind);
        const bool starting = m_starting[kind];
        row.state->setText(starting ? QStringLiteral("Starting…") : stateText(task));
        const bool running = task && task->isRunning;
        row.toggle->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
        row.toggle->setIcon(
            Symbols::icon(running ? QStringLiteral("stop.fill") : QStringLiteral("play.fill")));
        row.toggle->setAccessibleName((running ? QStringLiteral("Stop ") : QStringLiteral("Start ")) +
                                      ProjectTaskKinds::title(kind));
        row.toggle->setEnabled(!starting);
        row.log->setEnabled(task.has_value());
        showPort(row, task);
    }
    reloadLog();
}

void ProjectTasksCard::showPort(Row &row, const std::optional<ProjectTask> &task)
{
    if (!row.port) {
        return;
    }
    const bool running = task && task->isRunning;
    row.port->setEnabled(!running);
    std::optional<int> shown;
    if (running && task->port) {
        shown = task->port;
    } else if (!running && !row.portChosen && !row.port->hasFocus()) {
        // Free now, so this site's server can run beside another site's.
        shown = m_projectTasks->suggestedPort();
    }
    if (shown && row.port->value() != *shown) {
        const QSignalBlocker quiet(row.port);
        row.port->setValue(*shown);
    }
}

void ProjectTasksCard::toggle(ProjectTaskKind kind)
{
    if (!m_site) {
        return;
    }
    if (const std::optional<ProjectTask> task = m_projectTasks->task(*m_site, kind);
        task && task->isRunning) {
        m_projectTasks->stop(*task);
        m_runner->record(QStringLiteral("Stopped %1 for %2").arg(ProjectTaskKinds::title(kind), m_site->name),
                         false);
        return;
    }
    m_starting[kind] = true;
    m_error->setMessage(std::nullopt);
    update();
    m_runner->launch(this, start(kind, *m_site));
}

QCoro::Task<> ProjectTasksCard::start(ProjectTaskKind kind, Site site)
{
    QPointer<ProjectTasksCard> self(this);
    const Row &row = m_rows[kind];
    const int port = row.port ? row.port->value() : 0; // the other kinds listen on no port
    const std::optional<QString> failure =
        co_await m_siteStart->startProjectTask(std::move(site), kind, port);
    if (!self) {
        co_return;
    }
    m_starting[kind] = false;
    if (failure) {
        m_error->setMessage(failure);
    } else {
        showLog(kind);
    }
    update();
}

void ProjectTasksCard::showLog(ProjectTaskKind kind)
{
    m_logShown = kind;
    if (!m_log) {
        makeLog();
    }
    m_log->setVisible(true);
    reloadLog();
}

void ProjectTasksCard::showEvent(QShowEvent *event)
{
    KIVCard::showEvent(event);
    reloadLog(); // what the task wrote meanwhile
}

void ProjectTasksCard::hideEvent(QHideEvent *event)
{
    KIVCard::hideEvent(event);
    // Off screen the log is not followed: nothing wakes the app for it.
    if (!m_logWatch->files().isEmpty()) {
        m_logWatch->removePaths(m_logWatch->files());
    }
}

void ProjectTasksCard::reloadLog()
{
    if (!m_logShown || !m_site || !isVisible()) {
        return;
    }
    const std::optional<ProjectTask> task = m_projectTasks->task(*m_site, *m_logShown);
    if (!task) {
        return;
    }
    if (!m_logWatch->files().contains(task->logPath)) {
        if (!m_logWatch->files().isEmpty()) {
            m_logWatch->removePaths(m_logWatch->files());
        }
        if (QFile::exists(task->logPath)) {
            m_logWatch->addPath(task->logPath);
        }
    }
    QFile file(task->logPath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (m_logPath != task->logPath) {
            m_logPath = task->logPath; // nothing written yet: it is read from its start once it is
            m_logRead = 0;
            m_logDecoder.resetState();
            m_log->clear();
        }
        return;
    }
    const qint64 size = file.size();
    // Another log, a new run that began the file again, or more than the panel would keep.
    if (task->logPath != m_logPath || size < m_logRead || size - m_logRead > logTail) {
        showLogTail(file, task->logPath, size);
        return;
    }
    if (size == m_logRead || !file.seek(m_logRead)) {
        return;
    }
    const QByteArray written = file.read(size - m_logRead);
    m_logRead += written.size();
    const QString text = m_logDecoder.decode(written);
    if (text.isEmpty()) {
        return;
    }
    // Appended through a cursor of its own, so the user's selection stays; the view follows the
    // end only while it shows the end.
    QScrollBar *scroll = m_log->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();
    QTextCursor end(m_log->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    if (following) {
        scroll->setValue(scroll->maximum());
    }
}

void ProjectTasksCard::showLogTail(QFile &file, const QString &path, qint64 size)
{
    const qint64 from = std::max<qint64>(0, size - logTail);
    QByteArray bytes;
    if (file.seek(from)) {
        bytes = file.read(size - from);
    }
    m_logPath = path;
    m_logRead = from + bytes.size();
    m_logDecoder.resetState();
    m_log->setPlainText(m_logDecoder.decode(bytes));
    m_log->moveCursor(QTextCursor::End);
}

} // namespace kiv
