#include "app/support/ContentHeight.h"

#include <algorithm>

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QWidget>

namespace kiv {

namespace {

/// Watches the sheet's layout requests: each follows a change of what the sheet holds.
class ContentHeightFollower final : public QObject
{
public:
    explicit ContentHeightFollower(QWidget *sheet)
        : QObject(sheet)
        , m_sheet(sheet)
    {
        sheet->installEventFilter(this);
    }

    void fit()
    {
        m_pending = false;
        QLayout *layout = m_sheet ? m_sheet->layout() : nullptr;
        if (layout == nullptr) {
            return;
        }
        layout->activate();
        const int width = m_sheet->width();
        const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                       : layout->totalSizeHint().height();
        const int height = std::max(wanted, layout->totalMinimumSize().height());
        if (height != m_sheet->height()) {
            m_sheet->resize(width, height);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (watched == m_sheet && !m_pending &&
            (type == QEvent::LayoutRequest || type == QEvent::Show || type == QEvent::Resize)) {
            // After the layout has taken the change in, so the measure is of the new content.
            m_pending = true;
            QMetaObject::invokeMethod(
                this, [this] { fit(); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> m_sheet;
    bool m_pending = false;
};

} // namespace

void followContentHeight(QWidget *sheet)
{
    auto *follower = new ContentHeightFollower(sheet);
    follower->fit();
}

} // namespace kiv
