#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/foundation/EnvironmentMap.h"
#include "core/runtimes/ManagedRuntimePackages.h"
#include "core/software/RuntimeCommand.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeTool.h"

namespace kiv {

class DataRoot;

/// The runtime inventory the app leaves in `<root>/runtime-inventory.json`, so that the terminal
/// shims run the right program while the app is closed. The app is its only writer; the shims
/// read it. It is replaced atomically, so a reader sees the old or the new file.
struct RuntimeProjectInventory
{
    std::vector<RuntimeInstallation> installations;
    std::optional<QString> composerPath;
    std::map<QString, QString> nodeAliases; ///< "lts/iron" -> "20"

    /// One line of compact JSON with sorted keys and "/" written as "\/", no final line break.
    QByteArray encode() const;
    /// Throws the JSON library's error or KIVError for a document that is not an inventory.
    static RuntimeProjectInventory decode(const QByteArray &bytes);

    /// Writes the file with mode 0600 unless it already holds exactly these bytes (then only its
    /// mode is corrected). Creates the data root when missing. Throws the platform's error.
    void save(const DataRoot &root) const;
    /// Reads the file. Throws KIVError with a sentence for the terminal when it is missing or
    /// cannot be read.
    static RuntimeProjectInventory load(const DataRoot &root);

    /// The command `tool` runs for `directory`, as a terminal shim would build it from this
    /// inventory: the pin of the registered site (`<root>/sites.json`) that contains the folder,
    /// else the project's pins, resolved strictly; the tool beside the runtime; the PHP
    /// configuration profile; and a PATH that puts the runtime first, then the other families'
    /// runtimes, `<root>/bin` and the caller's PATH. A managed Bun is checked with
    /// `checkManagedBun` against its receipt first. Reads files only. Throws KIVError.
    RuntimeCommand command(RuntimeTool tool, const QString &directory, const DataRoot &root,
                           const EnvironmentMap &environment,
                           const ManagedRuntimePackages::BunCheck &checkManagedBun) const;

    friend bool operator==(const RuntimeProjectInventory &, const RuntimeProjectInventory &) = default;
};

} // namespace kiv
