#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "core/foundation/FileDescriptor.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/serving/SiteStaticResponse.h"

namespace kiv {

/// What the built-in static server answers to one request, decided from the document root alone:
/// GET and HEAD of files beneath the root, index files, the single-page fallback, folder listings
/// and byte ranges; never anything outside the root, hidden (dot) entries or private extensions.
/// Files are opened beneath a descriptor of the root without following any link; a path with a
/// link on the way is resolved and checked first, and then opened the same way, so a link
/// swapped in between can make a request fail but never reach outside. Const members may run on any number of
/// threads at once.
class SiteStaticResponder
{
public:
    /// `directory` is the document root with its links resolved. `responseHeaders` must already
    /// be normalized. Throws the platform's error when the root cannot be opened.
    SiteStaticResponder(const QString &directory, bool spaFallback, bool directoryListing,
                        const ResponseHeaders &responseHeaders,
                        std::shared_ptr<const SiteAcceptedHosts> hosts);

    /// The answer to a complete request head (request line, headers, blank line): 400 without
    /// exactly one Host header, 421 for a name the site does not answer to.
    SiteStaticResponse respond(QByteArrayView request) const;

private:
    /// The answer when `relative` (checked pieces, "." for the root) leads to a file or an index
    /// without passing a link, or to nothing at all; none when only the resolved path can tell.
    std::optional<SiteStaticResponse> answerWithoutLinks(const QByteArray &relative, bool head,
                                                         QByteArrayView request) const;
    /// The answer after every link on the way was resolved and the result checked again.
    SiteStaticResponse answerResolved(const QByteArray &relative, const QString &requestPath, bool head,
                                      QByteArrayView request) const;
    /// Nothing at `relative`: the single-page fallback, or 404.
    SiteStaticResponse answerMissing(const QByteArray &relative, bool head, QByteArrayView request) const;
    SiteStaticResponse answerFile(const QByteArray &path, bool head, QByteArrayView request) const;
    /// A file already opened beneath the root; `name` gives its extension and last piece.
    SiteStaticResponse answerOpened(FileDescriptor file, const struct stat &info, const QByteArray &name,
                                    bool head, QByteArrayView request) const;
    SiteStaticResponse answerListing(const QByteArray &folder, const QString &requestPath, bool head) const;
    /// Status line and headers: the length, type and "Connection: close" first, then the default
    /// and custom headers with "Date" and `extraHeader` (a whole line without its end), by name.
    QByteArray headText(QByteArrayView status, std::int64_t contentLength, QByteArrayView contentType,
                        QByteArrayView extraHeader = {}) const;
    SiteStaticResponse error(QByteArrayView status) const;
    /// 301 to the folder's address with its trailing "/" when the request's path lacks it.
    std::optional<SiteStaticResponse> redirectToFolder(QByteArrayView request) const;

    /// Whether `path` (resolved) is inside the root and hidden from no one: no dot name on the
    /// way and not in Composer's vendor folder.
    bool isPublic(const QByteArray &path) const;
    bool isComposerVendorFolder(QByteArrayView piece) const;
    /// Opens `path` (resolved, public) beneath the root without following links.
    FileDescriptor openBeneathRoot(const QByteArray &path, int flags) const;
    QByteArray contentType(const QByteArray &fileName) const;

    QByteArray m_root;
    std::shared_ptr<const SiteAcceptedHosts> m_hosts;
    FileDescriptor m_rootDescriptor;
    bool m_spaFallback = false;
    bool m_directoryListing = false;
    /// The headers after Connection, sorted by name, each with its line end.
    std::map<QByteArray, QByteArray> m_headers;
};

} // namespace kiv
