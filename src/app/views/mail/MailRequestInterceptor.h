#pragma once

#include <QList>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace kiv {

/// Lets a mail preview load only inline `data:` content (the document itself and the message's
/// own embedded images); every other request, remote, local or a file, is refused before it
/// leaves.
class MailRequestInterceptor final : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
    static bool allows(const QUrl &url);
    /// The addresses refused so far, oldest first.
    const QList<QUrl> &refused() const { return m_refused; }

private:
    QList<QUrl> m_refused;
};

} // namespace kiv
