#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/routing/WebTool.h"

namespace kiv {

/// The pinned release of one tool: where it is downloaded from, the SHA-256 of that exact file
/// (lower-case hexadecimal) and the version the program reports. The installer never looks for
/// newer releases; the caller takes the pins from the build's signed package catalogue.
struct WebToolRelease
{
    QUrl url;
    QString sha256;
    QString version;
};

/// Installs caddy, mkcert or cloudflared as `<root>/bin/<tool>` from its pinned release: the
/// download is verified (digest, archive member, program check, reported version) in a private
/// staging folder and put in place by one rename, then its version receipt is written. A tool
/// the user linked into `<root>/bin` is never replaced.
namespace WebToolInstaller {

/// The verified download of one URL into memory, at most `limit` bytes; its errors name
/// `productName`. It must refuse redirects off the trusted hosts.
using Download = std::function<QCoro::Task<QByteArray>(QUrl url, std::int64_t limit, QString productName,
                                                       CancellationToken cancel)>;
/// Throws when the file at the path is not a native program for this machine.
using ProgramCheck = std::function<void(const QString &path)>;

struct Context
{
    DataRoot root;
    Download download;
    ProgramCheck checkProgram;
    /// The release host and the hosts that serve its assets.
    QStringList trustedHosts;
};

inline constexpr std::int64_t largestDownload = 100'000'000;

/// Whether `url` may be downloaded from: https, no credentials, one of `trustedHosts`.
bool isTrustedURL(const QUrl &url, const QStringList &trustedHosts);

/// Installs `tool`. Returns a warning sentence when the program is in place but its receipt
/// could not be written (version reports then read the program's build information); throws
/// KIVError, the download's, runner's or file system's errors, or CancellationError, and then
/// leaves any earlier install as it was.
QCoro::Task<std::optional<QString>> install(WebTool tool, WebToolRelease release, Context context,
                                            CancellationToken cancel);

} // namespace WebToolInstaller
} // namespace kiv
