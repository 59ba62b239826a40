#pragma once

#include <QDialog>

#include "app/views/settings/LocalRoutingView.h"

namespace kiv {

/// The local domains and HTTPS page as a sheet over the main window, with a title and "Done".
/// The window presents it while the model's `showLocalRoutingSetup` is set and clears the flag
/// when it closes; work started on it goes on after it closed.
class LocalRoutingSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit LocalRoutingSheet(LocalRoutingView::Context context, QWidget *parent = nullptr);

    LocalRoutingView *view() const { return m_view; }

private:
    LocalRoutingView *m_view = nullptr;
};

} // namespace kiv
