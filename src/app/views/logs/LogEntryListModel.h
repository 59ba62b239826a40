#pragma once

#include <optional>
#include <vector>

#include <QAbstractListModel>

#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorLogs.h"

namespace kiv {

/// The visible entries of the logs browser, newest first: the headline, the level, and a mark
/// for the error levels.
class LogEntryListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        levelRole = Qt::UserRole + 1,
        idRole,
        isErrorRole,
        headlineRole,
    };
    static inline const QString allLevels = QStringLiteral("All Levels");

    explicit LogEntryListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    void setEntries(std::vector<InspectorLogEntry> entries);
    const std::vector<InspectorLogEntry> &entries() const { return m_entries; }
    std::optional<int> row(std::int64_t id) const;

    /// The entries of `level` ("All Levels": every one) whose text holds `search` ignoring case,
    /// newest first; throws CancellationError between two entries. Any thread.
    static std::vector<InspectorLogEntry> filtered(const std::vector<InspectorLogEntry> &entries,
                                                   const QString &level, const QString &search,
                                                   const CancellationToken &cancel);
    /// "All Levels", then the distinct levels of `entries` in plain text order.
    static QStringList levels(const std::vector<InspectorLogEntry> &entries);

private:
    std::vector<InspectorLogEntry> m_entries;
};

} // namespace kiv
