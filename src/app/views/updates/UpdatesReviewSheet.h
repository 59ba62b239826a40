#pragma once

#include <functional>

#include <QDialog>

#include "app/views/updates/UpdatesReview.h"

class QPushButton;

namespace kiv {

/// The confirmation of a batch of component updates: each component with its version change and
/// what it restarts, what applying does, and Cancel or Update. It starts nothing itself: confirming
/// runs the page's `apply`, which queues the updates with the coordinator.
class UpdatesReviewSheet final : public QDialog
{
    Q_OBJECT
public:
    UpdatesReviewSheet(UpdatesReview request, bool canApply, std::function<void()> apply,
                       QWidget *parent = nullptr);

    /// "Update NAME?" for one component, "Update N components?" otherwise.
    static QString title(const UpdatesReview &request);
    /// "Compatible update", "New build" or the available version.
    static QString target(const UpdateCoordinator::Item &item);
    /// The explanations under the list, in order.
    static QStringList notes(const UpdatesReview &request);

    /// Whether confirming is allowed now; the page withdraws it while the app shuts down.
    void setCanApply(bool canApply);

private:
    QWidget *makeRow(const UpdateCoordinator::Item &item, const QStringList &restarts, bool last);

    UpdatesReview m_request;
    std::function<void()> m_apply;
    QPushButton *m_confirm = nullptr;
};

} // namespace kiv
