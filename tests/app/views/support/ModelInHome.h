#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QString>

#include "app/model/AppModel.h"
#include "app/model/AppViewState.h"
#include "support/TestEnvironment.h"

class QSize;
class QWidget;

namespace kiv::test {

/// The app's model as the window gets it, in a fake home with a data root of its own: real
/// managers, no local routing. Sites added here listen on ports chosen free by the test. Shuts
/// the model down (stopping every site and service) when it goes.
class ModelInHome
{
public:
    ModelInHome();
    /// The same with the signed packages (PHP, service engines ...) of `packages`, reached
    /// through `session`.
    ModelInHome(const PackageSource &packages, const NetworkSessionConfiguration &session);
    /// The same with every package host of `sources`.
    ModelInHome(PackageSources sources, const NetworkSessionConfiguration &session);
    /// The same with the tunnel manager asking `discovery` for the account's domain.
    explicit ModelInHome(std::shared_ptr<const CloudflareDomainDiscovery> discovery);
    /// The same with local routing on: the routing manager runs with the context `routing`
    /// makes for the data root (a routing helper stand-in's).
    explicit ModelInHome(const std::function<LocalRoutingManager::Context(const DataRoot &)> &routing);
    /// What the data root holds before the managers read it.
    struct DataRootFiles
    {
        /// Relative path in the data root to content.
        std::map<QString, QByteArray> files;
    };
    /// The same over a data root that already holds `files`.
    explicit ModelInHome(const DataRootFiles &files);
    ~ModelInHome();
    ModelInHome(const ModelInHome &) = delete;
    ModelInHome &operator=(const ModelInHome &) = delete;

    AppModel &model() { return *m_model; }
    AppModel *operator->() { return m_model.get(); }
    QString filePath(const QString &relative) const { return m_home.filePath(relative); }
    QString root() const { return m_home.filePath(QStringLiteral("data")); }

    /// Runs the first environment refresh, as the window's start does, with this launch's
    /// automatic offer of other tools' database servers already done (explicit requests for the
    /// connection wizard still work).
    void load();

    /// A linked site whose folder holds `files` (relative path to content), on free ports.
    Site addSite(const QString &name, const std::map<QString, QByteArray> &files);
    /// A proxy site to `target`, on a free port.
    Site addProxy(const QString &name, const QString &target);
    /// The stored record of `id`.
    Site stored(const QUuid &id) const;
    bool isRunning(const Site &site) const;

private:
    void make(PackageSources sources, std::optional<NetworkSessionConfiguration> session,
              std::shared_ptr<const CloudflareDomainDiscovery> discovery = {},
              std::optional<LocalRoutingManager::Context> routing = std::nullopt);

    FakeHome m_home;
    ScopedEnvironmentVariable m_dataRoot;
    std::unique_ptr<AppModel> m_model;
};

/// The size a page gets in the window at its first-run size, for a page drawn alone as the
/// user first sees it.
QSize firstRunPageSize(AppModel &model);

/// Writes `widget` as build/<preset>/screenshots/<area>/<name>.png, for people to look at.
void saveScreenshot(QWidget &widget, const QString &area, const QString &name);
/// The same, taken from the screen `widget`'s window is drawn on: a web view paints there, never
/// into a widget grab. On a real display it first waits, within a deadline, for `webView` to show
/// more than its empty background (the engine delivers its first frame after the load ends).
void saveScreenScreenshot(QWidget &widget, const QString &area, const QString &name, QWidget *webView);

} // namespace kiv::test
