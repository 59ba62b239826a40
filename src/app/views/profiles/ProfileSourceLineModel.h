#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QAbstractTableModel>

#include "core/inspector/InspectorSourceLocation.h"
#include "core/profiling/InspectorProfile.h"

namespace kiv {

/// The source costs of one function in a profile explorer: one row per recorded line, in line
/// order, with its text where the line lies in the function's own file, and where it can be
/// opened.
class ProfileSourceLineModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column
    {
        line,
        source,
        total,
        self,
        columns
    };

    explicit ProfileSourceLineModel(QObject *parent = nullptr);

    /// `profile` must outlive the rows; it formats the costs. `texts` are the lines of
    /// `functionFile`; a line of another file names that file instead. `projectDirectory` is where
    /// relative files are found.
    void setRows(const InspectorProfile *profile, int metric, QString functionFile,
                 std::vector<InspectorProfileLine> rows, std::map<std::int64_t, QString> texts,
                 const std::optional<QString> &projectDirectory);
    const std::vector<InspectorProfileLine> &rows() const { return m_rows; }
    /// Where the row's line can be opened; none when its file is not on this machine.
    const std::optional<InspectorSourceLocation> &location(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QString sourceText(const InspectorProfileLine &row) const;

    const InspectorProfile *m_profile = nullptr;
    int m_metric = 0;
    QString m_functionFile;
    std::vector<InspectorProfileLine> m_rows;
    std::vector<std::optional<InspectorSourceLocation>> m_locations;
    std::map<std::int64_t, QString> m_texts;
};

} // namespace kiv
