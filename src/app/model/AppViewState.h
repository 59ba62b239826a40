#pragma once

#include <deque>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>

#include "app/model/Destination.h"

namespace kiv {

struct Site;
class UserDefaults;

/// One line of the activity log.
struct ActivityItem
{
    QUuid id;
    QDateTime date;
    QString text;
    bool failed = false;
};

/// What the window shows rather than what the managers own: the page and the selected site and
/// service (stored to reopen them), the choices it applies at once, the sheets asked for, the log another
/// page wants the Logs page to show, the activity log and the failure in the error banner. Lives on the main
/// thread.
class AppViewState final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppViewState)
public:
    /// Stores the selections in `defaults`, which must outlive this object.
    explicit AppViewState(UserDefaults &defaults, QObject *parent = nullptr);

    /// Reads the stored selections back.
    void restoreSelections();

    std::optional<Destination> selection() const { return m_selection; }
    void setSelection(std::optional<Destination> selection);
    std::optional<QUuid> selectedSiteID() const { return m_selectedSiteID; }
    void setSelectedSiteID(std::optional<QUuid> site);
    std::optional<QUuid> selectedServiceID() const { return m_selectedServiceID; }
    void setSelectedServiceID(std::optional<QUuid> service);
    /// Selects the first of `sites` when the selected site is not among them.
    void repairSiteSelection(const std::vector<Site> &sites);

    /// Opens the Logs page on the log at `path`, which the page takes when it shows.
    void showLog(const QString &path);
    /// The log a page asked the Logs page to show, once: taking it clears it.
    std::optional<QString> takeLogToShow();
    /// Presents the add-site sheet; the window clears it when the sheet closes.
    bool showAddSite() const { return m_showAddSite; }
    void setShowAddSite(bool shown);
    /// Presents the add-service sheet; the window clears it when the sheet closes.
    bool showAddService() const { return m_showAddService; }
    void setShowAddService(bool shown);
    /// Presents the sheet that imports the sites of another local tool; the window clears it
    /// when the sheet closes.
    bool showMigration() const { return m_showMigration; }
    void setShowMigration(bool shown);
    /// Presents the local domains and HTTPS sheet; pages set it, the window clears it when the
    /// sheet closes.
    bool showLocalRoutingSetup() const { return m_showLocalRoutingSetup; }
    void setShowLocalRoutingSetup(bool shown);

    /// A stored choice of the Settings window that the window applies at once ("appearance",
    /// "showMenuBar"); none when it was never made.
    std::optional<QVariant> preference(const QString &key) const;
    /// Stores such a choice and says so through preferenceChanged.
    void setPreference(const QString &key, const QVariant &value);

    /// Newest first, at most 200 lines; kept in memory only.
    const std::deque<ActivityItem> &activity() const { return m_activity; }
    void record(const QString &text, bool failed);
    /// The failure the main window shows; cleared when the user dismisses it.
    const std::optional<QString> &error() const { return m_error; }
    void setError(std::optional<QString> error);

Q_SIGNALS:
    void changed();
    void activityChanged();
    /// One line was added to the activity log.
    void recorded(const QString &text, bool failed);
    /// A choice stored through setPreference.
    void preferenceChanged(const QString &key);

private:
    template <typename T> void assign(T &field, T value);

    UserDefaults &m_defaults;
    std::optional<Destination> m_selection;
    std::optional<QUuid> m_selectedSiteID;
    std::optional<QUuid> m_selectedServiceID;
    std::optional<QString> m_logToShow;
    bool m_showAddSite = false;
    bool m_showAddService = false;
    bool m_showMigration = false;
    bool m_showLocalRoutingSetup = false;
    std::deque<ActivityItem> m_activity;
    std::optional<QString> m_error;
};

} // namespace kiv
