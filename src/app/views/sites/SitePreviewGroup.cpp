#include "app/views/sites/SitePreviewGroup.h"

#include <QPainterPath>
#include <QRegion>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/support/Spacing.h"
#include "app/views/sites/SiteWebPreview.h"

namespace kiv {

SitePreviewGroup::SitePreviewGroup(WebViews &webViews, QWidget *parent)
    : QWidget(parent)
    , m_webViews(webViews)
{
    setObjectName(QStringLiteral("previewGroup"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_toggle = new QToolButton(this);
    m_toggle->setObjectName(QStringLiteral("previewToggle"));
    m_toggle->setText(QStringLiteral("Preview"));
    m_toggle->setAccessibleName(QStringLiteral("Preview"));
    m_toggle->setCheckable(true);
    m_toggle->setAutoRaise(true);
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toggle->setArrowType(Qt::RightArrow);
    layout->addWidget(m_toggle);
    m_frame = new QWidget(this);
    m_frame->setFixedHeight(Spacing::previewHeight);
    auto *inner = new QVBoxLayout(m_frame);
    inner->setContentsMargins(0, 0, 0, 0);
    m_frame->setVisible(false);
    layout->addWidget(m_frame);
    connect(m_toggle, &QToolButton::toggled, this, &SitePreviewGroup::follow);
    setVisible(false);
}

void SitePreviewGroup::show(bool running, const QUrl &url)
{
    m_running = running;
    m_url = url;
    setVisible(running);
    follow();
}

void SitePreviewGroup::setExpanded(bool expanded)
{
    m_toggle->setChecked(expanded);
}

bool SitePreviewGroup::isExpanded() const
{
    return m_toggle->isChecked();
}

void SitePreviewGroup::follow()
{
    const bool shown = m_running && m_toggle->isChecked();
    m_toggle->setArrowType(m_toggle->isChecked() ? Qt::DownArrow : Qt::RightArrow);
    m_frame->setVisible(shown);
    if (!shown) {
        delete m_preview;
        m_preview = nullptr;
        return;
    }
    if (!m_preview) {
        m_preview = new SiteWebPreview(m_webViews, m_url, m_frame);
        m_frame->layout()->addWidget(m_preview);
    } else {
        m_preview->setUrl(m_url);
    }
}

void SitePreviewGroup::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Rounded corners, as the pane's cards have.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(m_frame->size())), Spacing::cornerRadius,
                         Spacing::cornerRadius);
    m_frame->setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

} // namespace kiv
