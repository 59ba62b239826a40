#include "core/versionreport/KIVVersionReport.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include <QChar>

#include "BuildSettings.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/routing/VersionInventoryFile.h"
#include "core/software/RuntimeFamily.h"
#include "core/versionreport/VersionReportReader.h"

namespace kiv {

namespace {

constexpr std::int64_t largestAppInfo = 1'048'576;
const QString appInfoFile = QStringLiteral("share/kiv/app-info.json");
/// This product and its sibling, which ships the same command-line tool.
const std::array<QString, 2> acceptedIdentifiers{QStringLiteral("com.qon.kiv"),
                                                 QStringLiteral("org.marlosrc.Marlo")};

struct Category
{
    QString name;
    QString heading;
};

/// The categories in the order of their headings; the position is also the sorting rank.
const std::array<Category, 4> &categories()
{
    static const std::array<Category, 4> all{{
        {QStringLiteral("runtime"), QStringLiteral("Runtimes")},
        {QStringLiteral("service-engine"), QStringLiteral("Service engines")},
        {QStringLiteral("service"), QStringLiteral("Services")},
        {QStringLiteral("tool"), QStringLiteral("Tools")},
    }};
    return all;
}

int rank(const QString &category)
{
    const auto &all = categories();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&category](const Category &entry) { return entry.name == category; });
    return static_cast<int>(found - all.begin());
}

QString identityKey(const KIVVersionReport::Component &component)
{
    if (component.instance) {
        return component.instance->id;
    }
    return component.packageID.value_or(QString());
}

/// Whether `a` sorts before `b`; see `sortComponents`.
bool sortsBefore(const KIVVersionReport::Component &a, const KIVVersionReport::Component &b)
{
    if (const int rankA = rank(a.category), rankB = rank(b.category); rankA != rankB) {
        return rankA < rankB;
    }
    if (a.kind != b.kind) {
        return a.kind < b.kind;
    }
    const QString versionA = a.version.value_or(QString());
    const QString versionB = b.version.value_or(QString());
    if (versionA != versionB) {
        return compareNumericText(versionA, versionB) == std::strong_ordering::greater;
    }
    if (a.name != b.name) {
        return a.name < b.name;
    }
    if (a.source != b.source) {
        return a.source < b.source;
    }
    if (a.isDefault != b.isDefault) {
        return a.isDefault;
    }
    return identityKey(a) < identityKey(b);
}

QString notes(const KIVVersionReport::Component &component)
{
    QStringList notes{component.source};
    if (component.isDefault) {
        notes << QStringLiteral("default");
    }
    if (component.instance) {
        notes << QStringLiteral("port %1").arg(component.instance->port);
    }
    if (component.availability != QLatin1String("installed")) {
        notes << component.availability;
    }
    return notes.join(QStringLiteral(", "));
}

std::optional<QString> optionalText(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<QString>();
}

KIVVersionReport::Application readApplication(const QString &executable)
{
    const QString program = canonicalPath(executable);
    const QString folder = parentPath(program);
    // `<prefix>/bin/kiv-cli`, or an internal program in `<prefix>/libexec/kiv`.
    QString prefix;
    if (lastPathComponent(folder) == QLatin1String("bin")) {
        prefix = parentPath(folder);
    } else if (lastPathComponent(folder) == QLatin1String("kiv") &&
               lastPathComponent(parentPath(folder)) == QLatin1String("libexec")) {
        prefix = parentPath(parentPath(folder));
    } else {
        return {.version = KIVVersionReport::fallbackVersion};
    }
    const QByteArray bytes = VersionInventoryFile::read(prefix + u'/' + appInfoFile, largestAppInfo);
    const nlohmann::json info = nlohmann::json::parse(bytes.begin(), bytes.end());
    const auto text = [&info](const char *key) -> std::optional<QString> {
        const auto found = info.find(key);
        return found != info.end() && found->is_string() ? std::optional(found->get<QString>())
                                                         : std::nullopt;
    };
    const QString identifier = text("identifier").value_or(QString());
    const std::optional<QString> version = text("version");
    if (!info.is_object() ||
        std::find(acceptedIdentifiers.begin(), acceptedIdentifiers.end(), identifier) ==
            acceptedIdentifiers.end() ||
        !version) {
        return {.version = KIVVersionReport::fallbackVersion};
    }
    const std::optional<QString> build = text("build");
    return {.version = KIVVersionReport::clean(*version),
            .build = build ? std::optional(KIVVersionReport::clean(*build)) : std::nullopt};
}

} // namespace

const QString KIVVersionReport::fallbackVersion = QString::fromLatin1(BuildSettings::productVersion);

KIVVersionReport::Sources KIVVersionReport::Sources::from(const PackageSource &signedPackages,
                                                          HostPlatform host)
{
    return Sources{
        .php = signedPackages.as<PrebuiltPHPDownload::Configuration>(),
        .bun = signedPackages.as<PrebuiltBunDownload::Configuration>(),
        .services = signedPackages.as<PrebuiltServiceDownload::Configuration>(),
        .host = std::move(host),
    };
}

QString KIVVersionReport::clean(const QString &text)
{
    QList<uint> scalars = text.toUcs4();
    if (scalars.size() > cleanedLength) {
        scalars.resize(cleanedLength);
    }
    for (uint &scalar : scalars) {
        const QChar::Category category = QChar::category(char32_t(scalar));
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            scalar = u' ';
        }
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData()), scalars.size());
}

KIVVersionReport::Application KIVVersionReport::application(const std::optional<QString> &executable)
{
    if (!executable || executable->isEmpty()) {
        return {.version = fallbackVersion};
    }
    try {
        return readApplication(*executable);
    } catch (const std::exception &) {
        // An unreadable or foreign description is not worth a warning: the app simply has no
        // version of its own to show.
        return {.version = fallbackVersion};
    }
}

KIVVersionReport KIVVersionReport::load(const DataRoot &root, const Application &application,
                                        const Sources &sources)
{
    VersionReportReader reader(DataRoot(standardizedPath(root.path())), sources);
    reader.runtimes();
    reader.servicePackages();
    reader.serviceInstances();
    reader.developerTools();
    reader.webTools();
    reader.reverb();

    KIVVersionReport report{
        .schemaVersion = 1,
        .platform = sources.host.os,
        .architecture = sources.host.architecture,
        .kiv = application,
        .components = reader.takeComponents(),
        .warnings = reader.takeWarnings(),
    };
    sortComponents(report.components);
    report.warnings.removeDuplicates();
    report.warnings.sort(Qt::CaseSensitive);
    return report;
}

bool KIVVersionReport::jsonRequested(const QStringList &arguments)
{
    if (!arguments.isEmpty() &&
        (arguments.first() == QLatin1String("version") || arguments.first() == QLatin1String("versions"))) {
        if (arguments.size() == 1) {
            return false;
        }
        if (arguments.size() == 2 && arguments[1] == QLatin1String("--json")) {
            return true;
        }
    }
    throw KIVError(QStringLiteral("Use kiv version [--json]."));
}

void KIVVersionReport::sortComponents(std::vector<Component> &components)
{
    std::stable_sort(components.begin(), components.end(), sortsBefore);
}

QString KIVVersionReport::text() const
{
    QStringList lines;
    QString headline = QStringLiteral("KIV ") + clean(kiv.version);
    if (kiv.build) {
        headline += QStringLiteral(" (build ") + clean(*kiv.build) + u')';
    }
    lines << headline;
    lines << QStringLiteral("Linux \u00B7 ") + architecture;
    for (const Category &category : categories()) {
        bool headed = false;
        for (const Component &component : components) {
            if (component.category != category.name) {
                continue;
            }
            if (!headed) {
                lines << QString() << category.heading;
                headed = true;
            }
            lines << QStringLiteral("  %1  %2  [%3]")
                         .arg(clean(component.name),
                              component.version ? clean(*component.version)
                                                : QStringLiteral("version unavailable"),
                              notes(component));
        }
    }
    if (components.empty()) {
        lines << QString() << QStringLiteral("No installed components recorded.");
    }
    if (!warnings.isEmpty()) {
        lines << QString() << QStringLiteral("Notes");
        for (const QString &warning : warnings) {
            lines << QStringLiteral("  ") + clean(warning);
        }
    }
    return lines.join(u'\n');
}

QByteArray KIVVersionReport::json() const
{
    return StoredJson::encode(nlohmann::json(*this));
}

void to_json(nlohmann::json &json, const KIVVersionReport::Application &application)
{
    json = nlohmann::json{{"version", application.version}};
    if (application.build) {
        json["build"] = *application.build;
    }
}

void from_json(const nlohmann::json &json, KIVVersionReport::Application &application)
{
    application.version = json.at("version").get<QString>();
    application.build = optionalText(json, "build");
}

void to_json(nlohmann::json &json, const KIVVersionReport::Instance &instance)
{
    json = nlohmann::json{{"id", instance.id},
                          {"name", instance.name},
                          {"port", instance.port},
                          {"autoStart", instance.autoStart}};
}

void from_json(const nlohmann::json &json, KIVVersionReport::Instance &instance)
{
    instance.id = json.at("id").get<QString>();
    instance.name = json.at("name").get<QString>();
    instance.port = json.at("port").get<std::int64_t>();
    instance.autoStart = json.at("autoStart").get<bool>();
}

void to_json(nlohmann::json &json, const KIVVersionReport::Component &component)
{
    json = nlohmann::json{
        {"category", component.category},
        {"kind", component.kind},
        {"name", component.name},
        {"version", component.version ? nlohmann::json(*component.version) : nlohmann::json(nullptr)},
        {"source", component.source},
        {"isDefault", component.isDefault},
        {"availability", component.availability},
        {"versionSource", component.versionSource},
    };
    if (component.compatibilityLine) {
        json["compatibilityLine"] = *component.compatibilityLine;
    }
    if (component.packageID) {
        json["packageID"] = *component.packageID;
    }
    if (component.instance) {
        json["instance"] = *component.instance;
    }
    if (component.retainedForSites) {
        nlohmann::json sites = nlohmann::json::array();
        for (const QString &site : *component.retainedForSites) {
            sites.push_back(site);
        }
        json["retainedForSites"] = std::move(sites);
    }
}

void from_json(const nlohmann::json &json, KIVVersionReport::Component &component)
{
    component.category = json.at("category").get<QString>();
    component.kind = json.at("kind").get<QString>();
    component.name = json.at("name").get<QString>();
    component.version = optionalText(json, "version");
    component.source = json.at("source").get<QString>();
    component.isDefault = json.at("isDefault").get<bool>();
    component.availability = json.at("availability").get<QString>();
    component.versionSource = json.at("versionSource").get<QString>();
    component.compatibilityLine = optionalText(json, "compatibilityLine");
    component.packageID = optionalText(json, "packageID");
    const auto instance = json.find("instance");
    component.instance.reset();
    if (instance != json.end() && !instance->is_null()) {
        // Called by name: clang does not find this file's reader through the JSON library here.
        KIVVersionReport::Instance value;
        from_json(*instance, value);
        component.instance = std::move(value);
    }
    const auto sites = json.find("retainedForSites");
    component.retainedForSites.reset();
    if (sites != json.end() && !sites->is_null()) {
        QStringList list;
        for (const nlohmann::json &site : *sites) {
            list << site.get<QString>();
        }
        component.retainedForSites = list;
    }
}

void to_json(nlohmann::json &json, const KIVVersionReport &report)
{
    nlohmann::json warnings = nlohmann::json::array();
    for (const QString &warning : report.warnings) {
        warnings.push_back(warning);
    }
    json = nlohmann::json{
        {"schemaVersion", report.schemaVersion}, {"platform", report.platform},
        {"architecture", report.architecture},   {"kiv", report.kiv},
        {"components", report.components},       {"warnings", std::move(warnings)},
    };
}

void from_json(const nlohmann::json &json, KIVVersionReport &report)
{
    report.schemaVersion = json.at("schemaVersion").get<std::int64_t>();
    report.platform = json.at("platform").get<QString>();
    report.architecture = json.at("architecture").get<QString>();
    report.kiv = json.at("kiv").get<KIVVersionReport::Application>();
    report.components = json.at("components").get<std::vector<KIVVersionReport::Component>>();
    report.warnings.clear();
    for (const nlohmann::json &warning : json.at("warnings")) {
        report.warnings << warning.get<QString>();
    }
}

} // namespace kiv
