#include "core/routing/LocalDNSHostSet.h"

namespace kiv {

LocalDNSHostSet::LocalDNSHostSet(const QSet<QString> &names)
{
    m_names.reserve(static_cast<size_t>(names.size()));
    for (const QString &name : names) {
        const QString lower = name.toLower();
        if (lower.endsWith(QLatin1String(".test"))) {
            m_names.insert(lower.toStdString());
        }
    }
}

bool LocalDNSHostSet::contains(std::string_view name) const
{
    return m_names.find(name) != m_names.end();
}

} // namespace kiv
