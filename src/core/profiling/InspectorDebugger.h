#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// What the debugger page shows about a PHP runtime.
struct InspectorPHPDiagnostics
{
    QString version;
    std::optional<QString> ini;
    QString extensionDirectory;
    std::optional<QString> xdebug;
    std::optional<QString> spx;
    QStringList modules;

    bool operator==(const InspectorPHPDiagnostics &) const = default;
    /// Throws the JSON reader's error for a missing required key or a value of another type.
    static InspectorPHPDiagnostics decode(const QByteArray &json);
};

/// The debugger page's probe of a PHP runtime, the Xdebug settings and command lines it offers,
/// and the listing of profile files. Stateless; any thread.
namespace InspectorDebugger {

/// Prepares the runtime's private configuration profile and gives the environment that makes PHP
/// read it; supplied by the PHP configuration code.
using ProfileEnvironment =
    std::function<QCoro::Task<EnvironmentMap>(QString executable, CancellationToken cancel)>;

/// Version, loaded ini, extension folder, Xdebug and SPX versions and modules of `executable`,
/// run under its configuration profile.
QCoro::Task<InspectorPHPDiagnostics> inspect(QString executable, ProfileEnvironment profile,
                                             CancellationToken cancel = {});
/// The php.ini lines that turn on Xdebug step debugging towards the IDE on `port`.
QString configuration(const std::optional<QString> &extensionPath, int port);
/// Two shell lines that run the Laravel tests of `directory` under the debugger.
QString command(const QString &executable, const std::optional<QString> &extensionPath,
                const QString &directory);
/// The profile and trace files of `folder`, newest first; empty when it cannot be listed.
QStringList profileFiles(const QString &folder);

} // namespace InspectorDebugger

} // namespace kiv
