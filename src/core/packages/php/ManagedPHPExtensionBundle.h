#pragma once

#include <map>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Proves by running it that a prepared PHP build (its `php`, its `php-fpm` and its extension
/// modules) can take the place of an original PHP installation before anything is switched
/// over. No state.
namespace ManagedPHPExtensionBundle {

/// What the inventory probe prints as one JSON object. All four members are required.
struct Inventory
{
    QString version;
    QStringList modules;                  ///< every loaded extension, as PHP spells it
    std::map<QString, bool> curlFeatures; ///< twelve cURL feature names
    QStringList curlProtocols;

    friend bool operator==(const Inventory &, const Inventory &) = default;
};
void from_json(const nlohmann::json &json, Inventory &inventory);

/// The PHP program that prints the inventory.
const QString &inventoryProbe();

/// Runs the checks one after another: the module set is exactly the release's; the original
/// (`runtime.executablePath`) and the candidate `php` report their inventories without any
/// error output, the original's version is accepted for `runtime.version` under
/// `baselinePolicy`, the candidate reports exactly that version, keeps the original's built-in
/// extensions and cURL capabilities; `fpm` reports the version; every file is a bounded native
/// program or module of this machine; and every module loads in both programs with its expected
/// version. Each command runs with `environment`, without ini files, for at most 15 seconds.
/// Writes nothing. Throws KIVError for the first failed check, the runner's errors for a failed
/// command, the JSON reader's error for an inventory that is not one, and the platform's error
/// for a file whose properties cannot be read. The modules are those of `build`: for Debian's build,
/// whose extensions are shared modules, the inventories are taken with every module loaded in its
/// load order, and each module is loaded after the modules before it; a Debian build's `leftOut`
/// modules (those its verified profile declares left out) are not expected.
QCoro::Task<> validate(RuntimeInstallation runtime, QString php, QString fpm,
                       std::map<QString, QString> modules, EnvironmentMap environment,
                       TrustedExtraction::BaselinePolicy baselinePolicy, CancellationToken cancel,
                       PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::Build::release,
                       std::set<QString> leftOut = {});

/// True when the candidate keeps every built-in module of the original except those the release
/// cannot offer, has none of those, and has the six modules every build needs. Names are
/// compared without regard to case.
bool preservesBuiltInModules(const QStringList &original, const QStringList &candidate,
                             const QString &phpVersion);

/// True when the candidate supports every protocol of the original and every cURL feature the
/// original has.
bool preservesCurlCapabilities(const std::map<QString, bool> &originalFeatures,
                               const QStringList &originalProtocols,
                               const std::map<QString, bool> &candidateFeatures,
                               const QStringList &candidateProtocols);

} // namespace ManagedPHPExtensionBundle
} // namespace kiv
