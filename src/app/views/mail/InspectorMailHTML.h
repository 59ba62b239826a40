#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "app/views/mail/MailRequestInterceptor.h"

class QLabel;
class QTimer;

namespace kiv {

class WebView;
class WebViews;

/// What the offline preview tells its host.
enum class MailPreviewLoadState
{
    failed,
    loading,
    loaded,
};

/// A caught message's HTML rendered offline: a web view in a private profile whose interceptor
/// refuses every address but the document's own inline `data:` content, inside a document whose
/// content policy lets nothing run or load but inline styles and `data:` images. An attempt that
/// does not finish within 12 seconds or fails is tried once more by itself, 0.35 s later; the
/// second failure shows "Preview unavailable" with "Retry Preview", which starts afresh. The web
/// view is made for the first attempt; where it cannot be made, the failure says why.
class InspectorMailHTML final : public QWidget
{
    Q_OBJECT
public:
    explicit InspectorMailHTML(WebViews &webViews, QWidget *parent = nullptr);
    ~InspectorMailHTML() override;

    /// Shows `html`; the same text again loads nothing.
    void setHTML(const QString &html);
    /// Starts the current HTML again with a fresh automatic retry, as "Retry Preview" does.
    void retry();

    MailPreviewLoadState state() const { return m_state; }
    /// The failure text while `state()` is failed.
    const QString &failure() const { return m_failure; }
    /// The addresses the interceptor refused, oldest first.
    const QList<QUrl> &refused() const;
    /// What the document's content policy refused to load, as the engine reported it.
    const QStringList &policyRefusals() const { return m_policyRefusals; }
    /// How many attempts were started.
    int attempts() const { return m_attempts; }
    /// Null until the first attempt, and where the web view module could not be opened.
    WebView *view() const { return m_view; }

Q_SIGNALS:
    void stateChanged(MailPreviewLoadState state);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class Phase
    {
        idle,
        loading,
        loaded,
        retrying,
        failed,
    };

    bool makeView();
    void beginAttempt();
    void finished(bool ok, quint64 generation);
    void fail(const QString &message, quint64 generation);
    void report(MailPreviewLoadState state);
    void placeOverlays();

    WebViews &m_webViews;
    MailRequestInterceptor m_interceptor;
    WebView *m_view = nullptr;
    QWidget *m_loadingPanel = nullptr;
    QWidget *m_failurePanel = nullptr;
    QLabel *m_failureText = nullptr;
    QTimer *m_timeout = nullptr;
    QTimer *m_retry = nullptr;
    QString m_html;
    bool m_hasRequest = false;
    Phase m_phase = Phase::idle;
    /// Identity of the current attempt; a callback of an older one finds another value.
    quint64 m_generation = 0;
    int m_retryCount = 0;
    int m_attempts = 0;
    MailPreviewLoadState m_state = MailPreviewLoadState::loading;
    QString m_failure;
    QStringList m_policyRefusals;
};

} // namespace kiv
