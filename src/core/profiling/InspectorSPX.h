#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include "core/foundation/DataRoot.h"

namespace kiv {

/// The SPX profiler's per-site side: every site profiled with SPX has a private key and a
/// capture folder under `profiling/spx/sites/<site>/`, and its PHP loads the SPX extension KIV
/// installed under `profiling/spx/extensions` with its web interface open to this machine only.
class InspectorSPX final
{
public:
    /// `profiling/spx/sites/<site>/data`, where SPX writes the site's captures.
    static QString dataDirectory(const DataRoot &root, const QUuid &site);

    /// The sixteen PHP command-line texts ("-d" and a setting, eight times) that load SPX for
    /// the site: the extension, its data folder, the web interface with the site's key, loopback
    /// only, its asset folder, no output compression. Creates the data folder and, on first use,
    /// the site's key (0600). Throws KIVError "Use an SPX extension installed or imported into
    /// KIV." for an extension outside KIV's folder or not named spx.so, "The SPX dashboard assets
    /// are missing or were moved. Reinstall SPX." when `web-ui` beside it is missing or leads
    /// elsewhere, "This site's private SPX key is invalid." for a damaged key, and the file
    /// system's errors.
    static QStringList webArguments(const DataRoot &root, const QUuid &site, const QString &extensionPath);

private:
    /// The site's key: read back when stored, else made from two random UUIDs and stored.
    static QString key(const DataRoot &root, const QUuid &site);
};

} // namespace kiv
