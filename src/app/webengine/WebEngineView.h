#pragma once

#include <QWidget>

#include "app/support/WebView.h"

class QWebEngineProfile;
class QWebEngineView;

namespace kiv {

/// A Qt WebEngine view in an off-the-record profile of its own, confined by its host's policy.
class WebEngineView final : public QWidget, public WebView
{
    Q_OBJECT
public:
    WebEngineView(WebViewPolicy policy, WebViewEvents events, QWidget *parent);
    ~WebEngineView() override;

    QWidget *widget() override { return this; }
    void load(const QUrl &url) override;
    void setHtml(const QString &html) override;
    void stop() override;
    QUrl url() const override;
    QString title() const override;
    void setBackgroundColor(const QColor &color) override;
    void runScript(const QString &script, std::function<void(const QVariant &)> result) override;

private:
    void confine();

    WebViewPolicy m_policy;
    WebViewEvents m_events;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
};

} // namespace kiv
