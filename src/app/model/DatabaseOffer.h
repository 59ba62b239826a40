#pragma once

#include <optional>
#include <vector>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"

namespace kiv {

/// The app model's state of the connect-database sheet and of the once-per-launch offer of the
/// database servers found on this machine.
struct DatabaseOffer
{
    /// The connect-database sheet is shown.
    bool showConnectDatabase = false;
    /// A prefilled connection handed to that sheet.
    std::optional<ExternalDatabaseConnection> connectionDraft;
    /// The sheet opens in adoption (import) mode.
    bool forAdoption = false;
    /// The servers offered now; none when no offer is open.
    std::optional<std::vector<ExternalDatabaseConnection>> automaticOffer;
    /// An offer was shown or dismissed in this launch; never reset.
    bool didOffer = false;
    /// The app is active and its main window visible with no dialog over it, as the shell last
    /// reported; an offer appears only then.
    bool mainWindowReady = false;
    /// The found servers are being looked at (do they run, hold the user's databases?) before
    /// an offer opens.
    bool isWeighingOffer = false;
};

} // namespace kiv
