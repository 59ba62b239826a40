#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/model/AppInstallation.h"
#include "core/terminal/TerminalIntegration.h"

namespace kiv {

/// What an uninstall will take away, prepared before anything changes: the sheet lists it, and
/// the uninstall removes exactly this and nothing else.
struct UninstallReview
{
    AppInstallation installation;
    bool removeData = false;
    /// The start-up files that hold KIV's PATH block, in shell order, with the block taken out.
    std::vector<TerminalIntegrationReview> shellFiles;
    /// With the option: the data root, when something is there.
    std::optional<QString> dataRoot;
    /// With the option: the file of the app's preferences.
    std::optional<QString> preferences;
    /// Whether the local-domain helper (and the resolver it took over) is registered, as last read.
    bool removesHelper = false;
    /// The login item's desktop entry, while the login item is enabled.
    std::optional<QString> loginItem;
    /// With the option, while KIV's local certificate authority exists: the user's trust in it.
    bool removesTrust = false;

    /// What goes to the Trash, in one request: the data root first, then the app's files.
    QStringList trashItems() const
    {
        QStringList items;
        if (dataRoot) {
            items.append(*dataRoot);
        }
        items.append(installation.items);
        return items;
    }
};

} // namespace kiv
