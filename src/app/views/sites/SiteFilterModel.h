#pragma once

#include <QSortFilterProxyModel>

namespace kiv {

/// The site list narrowed to the sites whose name, address, kind or group holds the search text
/// (letter case ignored); a group stays while one of its sites matches.
class SiteFilterModel final : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SiteFilterModel(QObject *parent = nullptr);

    void setSearchText(const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    QString m_search;
};

} // namespace kiv
