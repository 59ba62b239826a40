#include "core/runtimes/RuntimeProjectInventory.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/software/RuntimeProject.h"
#include "core/software/RuntimeRuleTypes.h"
#include "runtimerules/SharedFileLimits.h"

namespace kiv {

namespace {

constexpr auto largestInventory = static_cast<std::int64_t>(front::SharedFileLimits::runtimeInventory);

} // namespace

QByteArray RuntimeProjectInventory::encode() const
{
    nlohmann::json document = nlohmann::json::object();
    if (composerPath) {
        document["composerPath"] = *composerPath;
    }
    document["installations"] = installations;
    nlohmann::json aliases = nlohmann::json::object();
    for (const auto &[name, version] : nodeAliases) {
        aliases[name.toStdString()] = version;
    }
    document["nodeAliases"] = std::move(aliases);
    // Compact JSON has "/" only inside strings, so escaping every one of them keeps the form
    // the sibling product writes.
    return QByteArray::fromStdString(document.dump()).replace("/", "\\/");
}

RuntimeProjectInventory RuntimeProjectInventory::decode(const QByteArray &bytes)
{
    const nlohmann::json document =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    RuntimeProjectInventory inventory;
    inventory.installations = document.at("installations").get<std::vector<RuntimeInstallation>>();
    if (const auto composer = document.find("composerPath");
        composer != document.end() && !composer->is_null()) {
        inventory.composerPath = composer->get<QString>();
    }
    for (const auto &[name, version] : document.at("nodeAliases").items()) {
        inventory.nodeAliases[QString::fromStdString(name)] = version.get<QString>();
    }
    return inventory;
}

void RuntimeProjectInventory::save(const DataRoot &root) const
{
    const QByteArray bytes = encode();
    if (bytes.size() > largestInventory) {
        throw KIVError(
            QStringLiteral("The runtime inventory is too large to save: runtime-inventory.json may hold "
                           "at most %1 bytes, the most KIV's terminal commands read.")
                .arg(largestInventory));
    }
    KIVPaths::ensureDirectory(root.path());
    RuntimeProject::writeIfChanged(bytes, root.runtimeInventory(), 0600);
}

RuntimeProjectInventory RuntimeProjectInventory::load(const DataRoot &root)
{
    const QString path = root.runtimeInventory();
    if (!entryExists(path)) {
        throw KIVError(QStringLiteral("Open KIV once to discover installed runtimes. Terminal commands then "
                                      "work even while KIV is closed."));
    }
    try {
        return decode(RuntimeProject::read(path, largestInventory));
    } catch (const std::exception &error) {
        throw KIVError(QStringLiteral("KIV's runtime inventory could not be read. Open KIV and refresh "
                                      "Runtimes. ") +
                       describeError(error));
    }
}

RuntimeCommand RuntimeProjectInventory::command(RuntimeTool tool, const QString &directory,
                                                const DataRoot &root, const EnvironmentMap &environment,
                                                const ManagedRuntimePackages::BunCheck &checkManagedBun) const
{
    const front::CommandInventory inventory{
        .load =
            [this](const front::ShimInventory::Offer &offer, const front::ShimInventory::Families &) {
                for (const RuntimeInstallation &installation : installations) {
                    offer(RuntimeRuleTypes::toRules(installation));
                }
                return front::ShimInventory{RuntimeRuleTypes::toRules(composerPath),
                                            RuntimeRuleTypes::toRules(nodeAliases)};
            },
        .verifyManagedBun =
            [&](const front::Installation &bun) {
                ManagedRuntimePackages::requireListedBun(checkManagedBun,
                                                         QString::fromStdString(bun.executablePath),
                                                         root.path(), QString::fromStdString(bun.version));
            },
    };
    return RuntimeRuleTypes::fromRules(RuntimeRuleTypes::applying([&] {
        return front::buildCommand(RuntimeRuleTypes::toRules(tool), directory.toStdString(),
                                   root.path().toStdString(), RuntimeRuleTypes::toRules(environment),
                                   inventory);
    }));
}

} // namespace kiv
