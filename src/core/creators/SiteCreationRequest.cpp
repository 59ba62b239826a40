#include "core/creators/SiteCreationRequest.h"

#include <array>

namespace kiv {

namespace {

struct KindName
{
    SiteCreationKind kind;
    const char *name;
};

constexpr std::array<KindName, 5> kindNames{{
    {SiteCreationKind::laravel, "laravel"},
    {SiteCreationKind::wordPress, "wordpress"},
    {SiteCreationKind::phpMyAdmin, "phpmyadmin"},
    {SiteCreationKind::staticPage, "static"},
    {SiteCreationKind::proxy, "proxy"},
}};

} // namespace

QString SiteCreationKinds::rawValue(SiteCreationKind kind)
{
    for (const KindName &entry : kindNames) {
        if (entry.kind == kind) {
            return QString::fromLatin1(entry.name);
        }
    }
    Q_ASSERT(false && "every kind has its word");
    return {};
}

std::optional<SiteCreationKind> SiteCreationKinds::fromRawValue(const QString &name)
{
    for (const KindName &entry : kindNames) {
        if (name == QLatin1String(entry.name)) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

} // namespace kiv
