#pragma once

#include <deque>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/foundation/DataRoot.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

class ControlRouter;
class ControlServer;
class RuntimeInstallQueue;
class RuntimeManager;
class ServiceEngineSource;
class ServiceManager;
class SiteManager;

/// One line of the activity log.
struct ActivityItem
{
    QUuid id;
    QDateTime date;
    QString text;
    bool failed = false;
};

/// The app's model: owns every manager, hosts the control server, brings the workspace up to
/// date and stops everything in order when the app quits. Lives on the main thread.
class AppModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppModel)
public:
    struct Settings
    {
        DataRoot root;
        PackageSources sources;
        /// The command-line tool the links `bin/kiv` and `bin/marlo` point at; empty: no links.
        QString commandLineTool;
        /// Whether the data root is the default one, which the app may make private.
        bool isDefaultRoot = true;
        /// KIV_HOME or MARLO_HOME moved the data root.
        bool hasCustomHome = false;
    };

    explicit AppModel(Settings settings, QObject *parent = nullptr);
    ~AppModel() override;

    SiteManager &sites() { return *m_sites; }
    RuntimeManager &runtimes() { return *m_runtimes; }
    RuntimeInstallQueue &runtimeDownloads() { return *m_runtimeDownloads; }
    ServiceManager &services() { return *m_services; }
    ControlServer &control() { return *m_control; }

    /// Newest first, at most 200 lines; kept in memory only.
    const std::deque<ActivityItem> &activity() const { return m_activity; }
    const std::optional<QString> &error() const { return m_error; }
    bool isShuttingDown() const { return m_isShuttingDown; }
    bool didLoad() const { return m_didLoad; }
    bool isRefreshing() const { return m_isRefreshing; }

    void record(const QString &text, bool failed);
    /// Runs or joins the environment refresh; never throws.
    QCoro::Task<> refresh();
    /// Stops every process KIV runs and records "Stopped all KIV processes"; never throws.
    QCoro::Task<> stopAll();
    /// Marks the model as shutting down, stops the control server and its commands, then
    /// everything else; a second call returns at once.
    QCoro::Task<> shutDown();

Q_SIGNALS:
    void activityChanged();
    void changed();
    void refreshFinished();

private:
    QCoro::Task<> refreshEnvironment();
    QCoro::Task<> refreshProjects();
    void installCommandLinks();
    void startControlServer();
    QCoro::Task<> startAutomaticSites();
    bool shouldStop() const { return m_isShuttingDown; }

    Settings m_settings;
    std::unique_ptr<ServiceEngineSource> m_serviceEngines;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<RuntimeInstallQueue> m_runtimeDownloads;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<ControlServer> m_control;
    std::unique_ptr<ControlRouter> m_router;
    std::deque<ActivityItem> m_activity;
    std::optional<QString> m_error;
    bool m_isShuttingDown = false;
    bool m_didLoad = false;
    bool m_isRefreshing = false;
    bool m_shutDownStarted = false;
};

} // namespace kiv
