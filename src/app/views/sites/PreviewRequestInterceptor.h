#pragma once

#include <QList>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

namespace kiv {

/// Lets the preview load only from the site's own origin (its scheme, host and port) and inline
/// `data:` content; every other request, remote or local, is refused before it leaves.
class PreviewRequestInterceptor final : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    explicit PreviewRequestInterceptor(QUrl origin, QObject *parent = nullptr);

    /// Qt calls it on the main thread.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
    void setOrigin(QUrl origin);
    bool allows(const QUrl &url) const;
    /// The addresses refused so far, oldest first.
    const QList<QUrl> &refused() const { return m_refused; }

private:
    QUrl m_origin;
    QList<QUrl> m_refused;
};

} // namespace kiv
