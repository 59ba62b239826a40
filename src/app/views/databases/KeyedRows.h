#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include <QBoxLayout>
#include <QUuid>
#include <QWidget>

namespace kiv {

/// The rows of a list that follow their items in place: one row per item id, kept from one
/// showing to the next, made for a new item, dropped for a gone one and placed in the items'
/// order at the top of `layout`. A row the user works in keeps its focus and what it shows.
template <typename Row> class KeyedRows
{
public:
    explicit KeyedRows(QBoxLayout *layout)
        : m_layout(layout)
    {}

    /// The row of each id, in order; `make` builds a missing one, parented to the layout's widget.
    std::vector<Row *> follow(const std::vector<QUuid> &ids, const std::function<Row *(const QUuid &)> &make)
    {
        std::vector<Entry> kept;
        for (const QUuid &id : ids) {
            const auto found = std::find_if(m_rows.begin(), m_rows.end(),
                                            [&id](const Entry &entry) { return entry.id == id; });
            if (found != m_rows.end()) {
                kept.push_back(*found);
                m_rows.erase(found);
            } else {
                kept.push_back({id, make(id)});
            }
        }
        for (const Entry &gone : m_rows) {
            m_layout->removeWidget(gone.row);
            gone.row->hide();
            gone.row->deleteLater(); // a button of the row may be running its own slot
        }
        m_rows = std::move(kept);
        std::vector<Row *> rows;
        for (int index = 0; index < static_cast<int>(m_rows.size()); ++index) {
            Row *row = m_rows[static_cast<std::size_t>(index)].row;
            QLayoutItem *placed = m_layout->itemAt(index);
            if (!placed || placed->widget() != row) {
                m_layout->removeWidget(row);
                m_layout->insertWidget(index, row);
            }
            rows.push_back(row);
        }
        return rows;
    }

private:
    struct Entry
    {
        QUuid id;
        Row *row = nullptr;
    };
    QBoxLayout *m_layout = nullptr;
    std::vector<Entry> m_rows;
};

} // namespace kiv
