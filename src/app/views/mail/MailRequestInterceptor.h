#pragma once

#include <QList>
#include <QUrl>

namespace kiv {

/// Lets a mail preview load only inline `data:` content (the document itself and the message's
/// own embedded images); every other request, remote, local or a file, is refused before it
/// leaves.
class MailRequestInterceptor final
{
public:
    /// Whether the request may go; a refused one is kept.
    bool admit(const QUrl &url);
    static bool allows(const QUrl &url);
    /// The addresses refused so far, oldest first.
    const QList<QUrl> &refused() const { return m_refused; }

private:
    QList<QUrl> m_refused;
};

} // namespace kiv
