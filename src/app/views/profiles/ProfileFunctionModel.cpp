#include "app/views/profiles/ProfileFunctionModel.h"
#include "app/support/TextLabels.h"

#include <QFontDatabase>
#include <QLocale>

namespace kiv {

ProfileFunctionModel::ProfileFunctionModel(QObject *parent)
    : QAbstractTableModel(parent)
{}

void ProfileFunctionModel::setRows(const InspectorProfile *profile, int metric,
                                   std::vector<InspectorProfileFunction> rows)
{
    beginResetModel();
    m_profile = profile;
    m_metric = metric;
    m_rows = std::move(rows);
    endResetModel();
}

int ProfileFunctionModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ProfileFunctionModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Column::columns;
}

QVariant ProfileFunctionModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()) || m_profile == nullptr) {
        return {};
    }
    const InspectorProfileFunction &row = m_rows[static_cast<std::size_t>(index.row())];
    const auto cost = [&](const std::vector<double> &costs) {
        const auto metric = static_cast<std::size_t>(m_metric);
        return m_profile->formatted(metric < costs.size() ? costs[metric] : 0, m_metric);
    };
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Column::function:
            return row.name;
        case Column::total:
            return cost(row.totalCosts);
        case Column::self:
            return cost(row.selfCosts);
        case Column::calls:
            return QLocale().toString(row.calls, 'f', 0);
        default:
            return {};
        }
    case Qt::ToolTipRole:
        return index.column() == Column::function ? QVariant(plainToolTip(row.file)) : QVariant();
    case Qt::FontRole:
        return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    case Qt::TextAlignmentRole:
        return index.column() == Column::function ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                                  : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    case idRole:
        return row.id();
    default:
        return {};
    }
}

QVariant ProfileFunctionModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
    case Column::function:
        return QStringLiteral("Function");
    case Column::total:
        return QStringLiteral("Total");
    case Column::self:
        return QStringLiteral("Self");
    case Column::calls:
        return QStringLiteral("Calls");
    default:
        return {};
    }
}

} // namespace kiv
