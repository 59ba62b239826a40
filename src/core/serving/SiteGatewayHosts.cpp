#include "core/serving/SiteGatewayHosts.h"

#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/foundation/FileCommit.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/serving/SiteAcceptedHosts.h"

namespace kiv::SiteGatewayHosts {

namespace {

using nlohmann::json;

/// A public host name as a file name: nothing that could name a path.
bool isPlainHostName(const QString &name)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\\z"));
    return name.size() <= 253 && pattern.match(name).hasMatch();
}

json misdirectedRoute(const QStringList &ownNames, const QString &sharedNamesFolder)
{
    // The gateway refuses a list that names one host twice.
    std::set<QByteArray> unique;
    for (const QString &name : ownNames + SiteAcceptedHosts::loopbackNames()) {
        if (const QByteArray normal = SiteAcceptedHosts::nameOf(name.toUtf8()); !normal.isEmpty()) {
            unique.insert(normal);
        }
    }
    json names = json::array();
    for (const QByteArray &name : unique) {
        names.push_back(name.toStdString());
    }
    return {
        {"match", json::array({{{"not", json::array({
                                            {{"host", names}},
                                            {{"file",
                                              {{"root", sharedNamesFolder},
                                               {"try_files", json::array({"{http.request.host}"})}}}},
                                        })}}})},
        {"handle",
         json::array(
             {{{"handler", "static_response"}, {"status_code", 421}, {"body", "Misdirected Request"}}})},
        {"terminal", true},
    };
}

} // namespace

QByteArray guarded(const QByteArray &document, const QStringList &ownNames, const QString &sharedNamesFolder)
{
    json parsed = json::parse(document.toStdString());
    json &servers = parsed["apps"]["http"]["servers"];
    for (auto &[name, server] : servers.items()) {
        json routes = json::array({misdirectedRoute(ownNames, sharedNamesFolder)});
        for (json &route : server["routes"]) {
            routes.push_back(std::move(route));
        }
        server["routes"] = std::move(routes);
    }
    return QByteArray::fromStdString(parsed.dump(2));
}

void writeSharedNames(const QString &folder, const QStringList &names)
{
    KIVPaths::ensureDirectory(folder);
    QStringList wanted;
    for (const QString &name : names) {
        if (isPlainHostName(name) && !wanted.contains(name)) {
            wanted.append(name);
        }
    }
    const QDir directory(folder);
    for (const QString &present : directory.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!wanted.contains(present) && !QFile::remove(directory.filePath(present))) {
            throwSystemError(EIO, directory.filePath(present));
        }
    }
    for (const QString &name : wanted) {
        const QString path = directory.filePath(name);
        if (!QFileInfo::exists(path)) {
            FileCommit::writeAtomically(path, QByteArray(), 0600);
        }
    }
}

} // namespace kiv::SiteGatewayHosts
