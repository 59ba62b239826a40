#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/packages/trust/PackageSource.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

class DataRoot;

/// What `kiv version` reports: the app's own version and one row per installed component, each
/// with where its version came from and whether it is usable, plus a warning for every file
/// that exists but could not be read or proven. Built only from what installers and managers
/// wrote under the data root: nothing is run, written or fetched.
struct KIVVersionReport
{
    struct Application
    {
        QString version;
        std::optional<QString> build;

        friend bool operator==(const Application &, const Application &) = default;
    };

    /// The identity of a running unit's row: a service instance, an external connection or a
    /// WebSocket server.
    struct Instance
    {
        QString id; ///< upper-case canonical UUID text
        QString name;
        std::int64_t port = 0;
        bool autoStart = false;

        friend bool operator==(const Instance &, const Instance &) = default;
    };

    struct Component
    {
        QString category; ///< "runtime", "service-engine", "service" or "tool"
        QString kind;
        QString name;
        std::optional<QString> version;
        QString source; ///< "managed", "external", "imported" or "bundled"
        bool isDefault = false;
        QString availability = QStringLiteral("installed"); ///< or "missing", "unavailable"
        /// "authenticated-receipt", "receipt", "metadata" or "unknown".
        QString versionSource = QStringLiteral("metadata");
        std::optional<QString> compatibilityLine;
        std::optional<QString> packageID;
        std::optional<Instance> instance;
        std::optional<QStringList> retainedForSites;

        friend bool operator==(const Component &, const Component &) = default;
    };

    /// Where signed packages may come from and the machine they must suit: the report calls a
    /// version authenticated only when a stored catalogue verifies against these keys.
    struct Sources
    {
        PrebuiltPHPDownload::Configuration php;
        PrebuiltBunDownload::Configuration bun;
        PrebuiltServiceDownload::Configuration services;
        HostPlatform host;

        /// The catalogues of `signedPackages`, on `host`.
        static Sources from(const PackageSource &signedPackages, HostPlatform host);
    };

    std::int64_t schemaVersion = 1;
    QString platform;
    QString architecture;
    Application kiv;
    std::vector<Component> components;
    QStringList warnings;

    /// The longest text `clean` keeps, in Unicode scalars.
    static constexpr qsizetype cleanedLength = 240;
    /// The version shown when the app's own description cannot be found or believed.
    static const QString fallbackVersion;

    /// Every control or format character (Cc, Cf) replaced by a space, cut to `cleanedLength`
    /// scalars: what a file says never reaches a terminal raw.
    static QString clean(const QString &text);
    /// The version of the installed app whose program is `executable`: the program must sit in
    /// the "bin" folder of an install prefix whose "share/kiv/app-info.json" names this product
    /// or its sibling. Anything else gives `fallbackVersion` without a build. Never fails.
    static Application application(const std::optional<QString> &executable);
    /// The whole report for the data root. Never fails: every problem becomes a warning.
    static KIVVersionReport load(const DataRoot &root, const Application &application,
                                 const Sources &sources);
    /// True for `version --json` (or `versions --json`), false for the word alone. Throws
    /// KIVError "Use kiv version [--json]." for anything else.
    static bool jsonRequested(const QStringList &arguments);

    /// Sorts the rows into report order, stably: category, kind, newest version first, name,
    /// source, default first, identity.
    static void sortComponents(std::vector<Component> &components);

    /// The text form: lines joined by "\n", no line break after the last.
    QString text() const;
    /// The JSON form: pretty-printed, keys sorted, "/" written as "\/", ending with a line break.
    QByteArray json() const;

    friend bool operator==(const KIVVersionReport &, const KIVVersionReport &) = default;
};

void to_json(nlohmann::json &json, const KIVVersionReport::Application &application);
void from_json(const nlohmann::json &json, KIVVersionReport::Application &application);
void to_json(nlohmann::json &json, const KIVVersionReport::Instance &instance);
void from_json(const nlohmann::json &json, KIVVersionReport::Instance &instance);
/// "version" is always written (null when absent); the other optional members are left out.
void to_json(nlohmann::json &json, const KIVVersionReport::Component &component);
/// No defaults apply while decoding: every member that is always written is required.
void from_json(const nlohmann::json &json, KIVVersionReport::Component &component);
void to_json(nlohmann::json &json, const KIVVersionReport &report);
void from_json(const nlohmann::json &json, KIVVersionReport &report);

} // namespace kiv
