#include "core/control/ControlRouter.h"

#include <nlohmann/json.hpp>

#include "core/control/ControlRequestText.h"
#include "core/control/ControlValueEncoding.h"
#include "core/creators/SiteCreationRun.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

namespace {

front::ControlValue siteRecord(const Site &site)
{
    return encodeControlValue(nlohmann::json(site));
}

/// The project folder a request names. The command line sends the path it made absolute; the
/// app's own working folder means nothing to the caller, so a relative path is refused rather
/// than resolved there.
QString projectFolder(const front::ControlRequest &request)
{
    const QString path = ControlRouter::required(QStringLiteral("path"), request);
    if (!path.startsWith(QLatin1Char('/'))) {
        throw KIVError(QStringLiteral("Give the project folder as an absolute path."));
    }
    return path;
}

} // namespace

front::ControlResponse ControlRouter::listSites(const front::ControlRequest &request) const
{
    // An unreadable registry is a failure, never an empty list: the user's sites are in that file.
    if (const std::optional<QString> &failure = m_sites->registryFailure()) {
        throw KIVError(*failure);
    }
    QStringList lines;
    front::ControlValue rows = front::ControlValue::array();
    for (const Site &site : m_sites->sites()) {
        const QString status = m_sites->state(site).label();
        const QString url = localURL(site);
        lines << site.name + QLatin1Char('\t') + status + QLatin1Char('\t') + url;
        front::ControlValue row = front::ControlValue::object();
        row.set("id", controlIdText(site.id).toStdString());
        row.set("name", site.name.toStdString());
        row.set("path", site.path.toStdString());
        row.set("kind", rawValue(site.kind).toStdString());
        row.set("url", url.toStdString());
        row.set("status", status.toStdString());
        rows.append(std::move(row));
    }
    front::ControlResponse listed = response(request, lines.join(QLatin1Char('\n')), rows);
    if (listed.toJson().size() > front::controlReplyLimit) {
        throw KIVError(QStringLiteral("The list of sites is too large for one reply; ask about one site by "
                                      "name instead, for example with kiv site url SITE."));
    }
    return listed;
}

QCoro::Task<front::ControlResponse> ControlRouter::handleSites(front::ControlRequest request,
                                                               CancellationToken cancel)
{
    if (!m_sites) {
        throw KIVError(shuttingDownMessage());
    }
    const QString command = QString::fromStdString(request.command);
    if (command == QLatin1String("sites.list")) {
        co_return listSites(request);
    }
    if (command == QLatin1String("sites.add")) {
        const QString path = projectFolder(request);
        QCoro::Task<Site> linking = m_sites->linkInBackground(path, requestArgument(request, "name"));
        const Site added = co_await std::move(linking);
        co_return response(request, QStringLiteral("Added %1.").arg(added.name), siteRecord(added));
    }
    if (command == QLatin1String("sites.park")) {
        const QString path = projectFolder(request);
        co_await m_sites->park(path, cancel);
        co_return response(request, QStringLiteral("Added the project folder."));
    }
    if (command == QLatin1String("sites.proxy")) {
        const QString name = required(QStringLiteral("name"), request);
        const QString target = required(QStringLiteral("target"), request);
        SiteCreationRequest proxy;
        proxy.name = name;
        proxy.kind = SiteCreationKind::proxy;
        proxy.proxyTarget = target;
        SiteCreationRun creation({.creator = {.sites = m_sites}, .start = {}, .reconfigure = {}},
                                 std::move(proxy));
        co_await creation.run();
        creation.throwIfEndedEarly();
        const Site added = *creation.site();
        co_return response(
            request,
            QStringLiteral("Added loopback proxy %1. Start it explicitly when ready.").arg(added.name),
            siteRecord(added));
    }
    if (command == QLatin1String("sites.start")) {
        co_return co_await startSite(std::move(request), cancel);
    }
    if (command == QLatin1String("sites.php") || command == QLatin1String("sites.node")) {
        co_return co_await pinSiteRuntime(std::move(request), cancel);
    }
    if (command == QLatin1String("sites.export")) {
        co_return exportManifest(request);
    }
    if (command == QLatin1String("sites.import")) {
        co_return co_await importManifest(std::move(request));
    }
    const Site found = site(request);
    if (command == QLatin1String("sites.stop") || command == QLatin1String("sites.remove")) {
        siteDidStop(found);
        if (command == QLatin1String("sites.stop")) {
            m_sites->stop(found, true);
            // Answered once its processes have ended, so that a start right after it finds the
            // site's ports free.
            co_await SiteManager::waitForProcessCleanup();
            co_return response(request, QStringLiteral("Stopped %1.").arg(found.name));
        }
        co_await m_sites->unlinkInBackground(found);
        co_return response(request,
                           QStringLiteral("Removed %1 from KIV. Project files were kept.").arg(found.name));
    }
    if (command == QLatin1String("sites.url")) {
        const QString url = localURL(found);
        co_return response(request, url, front::ControlValue(url.toStdString()));
    }
    if (command == QLatin1String("sites.logs")) {
        co_return response(request, boundedLog(m_sites->logPath(found)));
    }
    if (command == QLatin1String("sites.inspect")) {
        const QString status = m_sites->state(found).label();
        front::ControlValue details = front::ControlValue::object();
        details.set("site", siteRecord(found));
        details.set("url", localURL(found).toStdString());
        details.set("status", status.toStdString());
        co_return response(request, found.name + QStringLiteral(" \u00B7 ") + status, details);
    }
    if (command == QLatin1String("sites.secure")) {
        // An authority made again on the way is said with the reply.
        QStringList said;
        const QObject listener;
        connect(m_sites.data(), &SiteManager::authorityRemade, &listener,
                [&said](const QString &sentence) { said << sentence; });
        co_await m_sites->enableHTTPS(found, cancel);
        said << QStringLiteral(
                    "Enabled local HTTPS for %1. Certificate trust is managed separately in Settings.")
                    .arg(found.name);
        co_return response(request, said.join(QLatin1Char('\n')));
    }
    if (command == QLatin1String("sites.unsecure")) {
        Site changed = found;
        changed.httpsEnabled = false;
        co_await m_sites->updateInBackground(changed);
        co_return response(request, QStringLiteral("Disabled HTTPS for %1.").arg(found.name));
    }
    throw KIVError(QStringLiteral("Unknown command: %1.").arg(command));
}

QCoro::Task<front::ControlResponse> ControlRouter::startSite(front::ControlRequest request,
                                                             CancellationToken cancel)
{
    const Site found = site(request);
    QPointer<ControlRouter> self(this);
    if (!m_runtimes) {
        throw KIVError(shuttingDownMessage());
    }
    if (m_runtimes->installations().empty()) {
        co_await m_runtimes->refresh(cancel);
    }
    if (!self || !m_runtimes || !m_sites) {
        throw KIVError(shuttingDownMessage());
    }
    SiteStartOptions options;
    if (found.kind == SiteKind::php || found.kind == SiteKind::laravel) {
        if (const auto php = m_runtimes->resolve(RuntimeFamily::php, found.phpVersion, found.path)) {
            options.phpExecutable = php->executablePath;
        }
    } else if (found.kind == SiteKind::node) {
        if (const auto node = m_runtimes->resolve(RuntimeFamily::node, found.nodeVersion, found.path)) {
            options.nodeExecutable = node->executablePath;
        }
    }
    co_await m_sites->start(found, options, cancel);
    if (!self) {
        throw KIVError(shuttingDownMessage());
    }
    if (onSiteStarted) {
        const auto started = onSiteStarted;
        co_await started(found);
        if (!self) {
            throw KIVError(shuttingDownMessage());
        }
    }
    const QString url = localURL(found);
    co_return response(request, QStringLiteral("Started %1: %2").arg(found.name, url),
                       front::ControlValue(url.toStdString()));
}

QCoro::Task<front::ControlResponse> ControlRouter::pinSiteRuntime(front::ControlRequest request,
                                                                  CancellationToken cancel)
{
    const Site found = site(request);
    const QString version = required(QStringLiteral("version"), request);
    const bool isPHP = request.command == "sites.php";
    const RuntimeFamily family = isPHP ? RuntimeFamily::php : RuntimeFamily::node;
    QPointer<ControlRouter> self(this);
    std::optional<QString> pin;
    if (version != QLatin1String("default")) {
        if (!m_runtimes) {
            throw KIVError(shuttingDownMessage());
        }
        co_await m_runtimes->refresh(cancel);
        if (!self || !m_runtimes) {
            throw KIVError(shuttingDownMessage());
        }
        if (!m_runtimes->resolve(family, version)) {
            throw KIVError(QStringLiteral("No installed %1 matches %2.").arg(title(family), version));
        }
        pin = version;
    }
    if (!m_sites) {
        throw KIVError(shuttingDownMessage());
    }
    Site changed = found;
    (isPHP ? changed.phpVersion : changed.nodeVersion) = pin;
    co_await m_sites->updateInBackground(changed);
    QString message = QStringLiteral("Updated %1 for %2.").arg(title(family), found.name);
    if (!pin) {
        message += QStringLiteral(" Project version files apply before the global default.");
    }
    co_return response(request, message);
}

} // namespace kiv
