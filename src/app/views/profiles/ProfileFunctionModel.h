#pragma once

#include <vector>

#include <QAbstractTableModel>

#include "core/profiling/InspectorProfile.h"

namespace kiv {

/// The function table of a profile explorer: rows already filtered and ordered by the profile
/// index, with the costs of one metric in the profile's own units.
class ProfileFunctionModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column
    {
        function,
        total,
        self,
        calls,
        columns
    };
    /// The function's id, for selection and navigation.
    static constexpr int idRole = Qt::UserRole + 1;

    explicit ProfileFunctionModel(QObject *parent = nullptr);

    /// `profile` must outlive the rows; it formats the costs.
    void setRows(const InspectorProfile *profile, int metric, std::vector<InspectorProfileFunction> rows);
    const std::vector<InspectorProfileFunction> &rows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const InspectorProfile *m_profile = nullptr;
    int m_metric = 0;
    std::vector<InspectorProfileFunction> m_rows;
};

} // namespace kiv
