#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include <QSet>
#include <QString>

namespace kiv {

/// The names the local DNS server answers for: lower-case names that end in ".test". Given names
/// are lower-cased and every name in another domain is dropped, so callers can pass a site's
/// names as they are. Immutable once built, so one set can be shared by threads.
class LocalDNSHostSet
{
public:
    LocalDNSHostSet() = default;
    explicit LocalDNSHostSet(const QSet<QString> &names);

    /// Exact match of an already lower-cased name without its trailing dot.
    bool contains(std::string_view name) const;
    qsizetype size() const { return static_cast<qsizetype>(m_names.size()); }

private:
    struct Hash
    {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> m_names;
};

} // namespace kiv
