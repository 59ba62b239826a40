#pragma once

#include <map>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "core/foundation/DataRoot.h"
#include "core/routing/LocalRoutingPorts.h"

namespace kiv {

struct Site;

/// The shared gateway's one JSON document, built from the site registry: which names go to
/// which running site's port, which are redirected to HTTPS, which certificates are served for
/// which names, the health answer of the current routing run, the answer for stopped sites and
/// the admin socket. Pure functions; the routing manager records the names and prepares the
/// certificate in between.
namespace GatewayConfiguration {

/// The path the gateway answers with the health token, for "localhost" and "127.0.0.1" only.
inline const QString healthPath = QStringLiteral("/__kiv/health");
/// The body of the answer for a request for a site's name that no running site takes.
inline const QString notRunningBody = QStringLiteral("This site is not running in KIV.");
/// The body of the 421 answer for a request for a name no site has.
inline const QString misdirectedBody = QStringLiteral("Misdirected Request");
/// The tag of the shared certificate made for the sites' names.
inline const QString generatedCertificateTag = QStringLiteral("kiv-generated");

/// Every site's names, as routing records them.
struct HostNames
{
    /// Each site's preferred name.
    std::map<QUuid, QString> routeNames;
    /// Every name of every site, running or not.
    std::set<QString> dnsNames;

    friend bool operator==(const HostNames &, const HostNames &) = default;
};

/// Checks every name of every site: a ".test" name already in normal form, used by no other
/// site. Throws KIVError "Give every site and alias a distinct valid .test name." otherwise.
HostNames validatedHostNames(const std::vector<Site> &sites);

/// The names the shared certificate must cover: those of the running HTTPS sites whose
/// certificate is generated rather than imported.
std::set<QString> generatedCertificateHosts(const std::vector<Site> &sites,
                                            const std::set<QUuid> &runningIDs);

/// What the document needs besides the sites.
struct Settings
{
    DataRoot root;
    LocalRoutingPorts ports;
    QString healthToken;
    /// "unix/" followed by the absolute path of the admin socket.
    QString adminAddress;
};

/// The document as pretty-printed JSON with sorted keys. Only running sites get routes, in the
/// order of `sites`; names are expected to have passed `validatedHostNames`.
QByteArray document(const std::vector<Site> &sites, const std::set<QUuid> &runningIDs,
                    const Settings &settings);

/// The certificate and key files the document for these sites loads, in document order.
QStringList loadedFiles(const std::vector<Site> &sites, const std::set<QUuid> &runningIDs,
                        const DataRoot &root);

} // namespace GatewayConfiguration
} // namespace kiv
