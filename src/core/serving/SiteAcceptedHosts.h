#pragma once

#include <mutex>
#include <optional>
#include <set>

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

namespace kiv {

/// The names a running site answers to: its own names and loopback, plus the public names of
/// its running shares, which change while it runs. A request for any other name comes from a
/// page that only pretends to be this site (DNS rebinding) and is refused as misdirected.
/// Every member may be called from any thread.
class SiteAcceptedHosts
{
public:
    /// `ownNames`: the site's `.test` names and aliases; "localhost", "127.0.0.1" and "::1" are
    /// always accepted. Names are compared without case and without a final dot.
    explicit SiteAcceptedHosts(const QStringList &ownNames);

    void setSharedNames(const QStringList &names);
    QStringList sharedNames() const;

    /// Whether a request whose Host header carries `value` (a name or address with an optional
    /// port) is for this site.
    bool accepts(QByteArrayView value) const;

    /// The names always accepted besides the site's own.
    static const QStringList &loopbackNames();
    /// The value of the one Host header of a request head (request line, headers, blank line);
    /// none when it has no Host header or more than one.
    static std::optional<QByteArray> hostHeader(QByteArrayView requestHead);
    /// The name of a Host value in lower case, without its port or final dot; brackets of an
    /// IPv6 address are removed.
    static QByteArray nameOf(QByteArrayView value);

private:
    std::set<QByteArray> m_ownNames;
    mutable std::mutex m_lock;
    std::set<QByteArray> m_sharedNames;
};

} // namespace kiv
