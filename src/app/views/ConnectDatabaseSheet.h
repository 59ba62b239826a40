#pragma once

#include <vector>

#include <QDialog>

namespace kiv {

struct ExternalDatabaseConnection;

/// The connect-database sheet over the main window: the database servers of other local tools,
/// either those the app found by itself and offers to bring in, or every server found. Closing
/// it in any way is the dismissal the app model remembers.
class ConnectDatabaseSheet final : public QDialog
{
    Q_OBJECT
public:
    /// `offered`: the servers are the app's own offer ("Not Now" closes it), not a list the user
    /// asked for ("Cancel").
    ConnectDatabaseSheet(const std::vector<ExternalDatabaseConnection> &servers, bool offered,
                         QWidget *parent = nullptr);
};

} // namespace kiv
