#pragma once

#include <QUrl>
#include <QWidget>

class QToolButton;

namespace kiv {

class SiteWebPreview;
class WebViews;

/// The collapsible "Preview" group of the detail pane, shown only while the site runs. The web
/// view exists only while the group is expanded (a web view costs the app well over 100 MB).
class SitePreviewGroup final : public QWidget
{
    Q_OBJECT
public:
    explicit SitePreviewGroup(WebViews &webViews, QWidget *parent = nullptr);

    /// The site's state and address; the group hides for a site that does not run.
    void show(bool running, const QUrl &url);
    void setExpanded(bool expanded);
    bool isExpanded() const;
    SiteWebPreview *preview() const { return m_preview; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void follow();

    WebViews &m_webViews;
    QToolButton *m_toggle = nullptr;
    QWidget *m_frame = nullptr;
    /// Exists only while the group is expanded for a running site; a child of the frame.
    SiteWebPreview *m_preview = nullptr;
    bool m_running = false;
    QUrl m_url;
};

} // namespace kiv
