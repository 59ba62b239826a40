#include "app/views/profiles/ProfileSourceLineModel.h"
#include "app/support/TextLabels.h"

#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

namespace kiv {

ProfileSourceLineModel::ProfileSourceLineModel(QObject *parent)
    : QAbstractTableModel(parent)
{}

void ProfileSourceLineModel::setRows(const InspectorProfile *profile, int metric, QString functionFile,
                                     std::vector<InspectorProfileLine> rows,
                                     std::map<std::int64_t, QString> texts,
                                     const std::optional<QString> &projectDirectory)
{
    beginResetModel();
    m_profile = profile;
    m_metric = metric;
    m_functionFile = std::move(functionFile);
    m_rows = std::move(rows);
    m_texts = std::move(texts);
    m_locations.clear();
    m_locations.reserve(m_rows.size());
    for (const InspectorProfileLine &row : m_rows) {
        m_locations.push_back(InspectorSourceLocation::local(row.file, row.line, projectDirectory));
    }
    endResetModel();
}

const std::optional<InspectorSourceLocation> &ProfileSourceLineModel::location(int row) const
{
    static const std::optional<InspectorSourceLocation> none;
    return row >= 0 && row < static_cast<int>(m_locations.size()) ? m_locations[static_cast<std::size_t>(row)]
                                                                  : none;
}

int ProfileSourceLineModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ProfileSourceLineModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Column::columns;
}

QString ProfileSourceLineModel::sourceText(const InspectorProfileLine &row) const
{
    if (row.file != m_functionFile) {
        return QStringLiteral("Source in ") + QFileInfo(row.file).fileName();
    }
    const auto found = m_texts.find(row.line);
    return found != m_texts.end() ? found->second : QStringLiteral("—");
}

QVariant ProfileSourceLineModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()) || m_profile == nullptr) {
        return {};
    }
    const InspectorProfileLine &row = m_rows[static_cast<std::size_t>(index.row())];
    const bool openable = location(index.row()).has_value();
    const auto cost = [&](const std::vector<double> &costs) {
        const auto metric = static_cast<std::size_t>(m_metric);
        return m_profile->formatted(metric < costs.size() ? costs[metric] : 0, m_metric);
    };
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Column::line:
            return QString::number(row.line);
        case Column::source:
            return sourceText(row);
        case Column::total:
            return cost(row.totalCosts);
        case Column::self:
            return cost(row.selfCosts);
        default:
            return {};
        }
    case Qt::ToolTipRole:
        if (index.column() == Column::line) {
            return openable ? QStringLiteral("Open source at line %1 in your editor").arg(row.line)
                            : QVariant();
        }
        return index.column() == Column::source ? QVariant(plainToolTip(row.file)) : QVariant();
    case Qt::FontRole: {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The line number reads as a link where it opens the file.
        font.setUnderline(index.column() == Column::line && openable);
        return font;
    }
    case Qt::ForegroundRole:
        if (index.column() == Column::line) {
            return QGuiApplication::palette().color(openable ? QPalette::Link : QPalette::PlaceholderText);
        }
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == Column::source ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                                : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant ProfileSourceLineModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
    case Column::line:
        return QStringLiteral("Line");
    case Column::source:
        return QStringLiteral("Source");
    case Column::total:
        return QStringLiteral("Total");
    case Column::self:
        return QStringLiteral("Self");
    default:
        return {};
    }
}

} // namespace kiv
