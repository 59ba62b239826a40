#pragma once

#include <QCollator>
#include <QString>

namespace kiv {

/// The order a file browser shows names in: letter case ignored, runs of digits compared by
/// their value (so "a9" comes before "a10"), other text in the user's language order. A
/// comparator for stable sorts; not thread-safe, so make one per sort.
class FileNameOrder
{
public:
    FileNameOrder();
    bool operator()(const QString &first, const QString &second) const;

private:
    QCollator m_collator;
};

} // namespace kiv
