#pragma once

#include <QList>
#include <QUrl>

namespace kiv {

/// Lets the preview load only from the site's own origin (its scheme, host and port) and inline
/// `data:` content; every other request, remote or local, is refused before it leaves.
class PreviewRequestInterceptor final
{
public:
    explicit PreviewRequestInterceptor(QUrl origin);

    /// Whether the request may go; a refused one is kept.
    bool admit(const QUrl &url);
    void setOrigin(QUrl origin);
    bool allows(const QUrl &url) const;
    /// The addresses refused so far, oldest first.
    const QList<QUrl> &refused() const { return m_refused; }

private:
    QUrl m_origin;
    QList<QUrl> m_refused;
};

} // namespace kiv
