#include "core/services/postgresextensions/PostgresExtension.h"

namespace kiv {

using namespace Qt::StringLiterals;

const std::array<PostgresExtensionKind, 3> &allPostgresExtensionKinds()
{
    static const std::array<PostgresExtensionKind, 3> kinds = {
        PostgresExtensionKind::postgis, PostgresExtensionKind::pgrouting, PostgresExtensionKind::vector};
    return kinds;
}

QString extensionName(PostgresExtensionKind kind)
{
    switch (kind) {
    case PostgresExtensionKind::postgis:
        return u"postgis"_s;
    case PostgresExtensionKind::pgrouting:
        return u"pgrouting"_s;
    case PostgresExtensionKind::vector:
        break;
    }
    return u"vector"_s;
}

QString title(PostgresExtensionKind kind)
{
    switch (kind) {
    case PostgresExtensionKind::postgis:
        return u"PostGIS"_s;
    case PostgresExtensionKind::pgrouting:
        return u"pgRouting"_s;
    case PostgresExtensionKind::vector:
        break;
    }
    return u"pgvector"_s;
}

std::vector<PostgresExtensionKind> dependencies(PostgresExtensionKind kind)
{
    if (kind == PostgresExtensionKind::pgrouting) {
        return {PostgresExtensionKind::postgis, PostgresExtensionKind::pgrouting};
    }
    return {kind};
}

std::optional<PostgresExtensionKind> postgresExtensionKindFromName(const QString &name)
{
    for (const PostgresExtensionKind kind : allPostgresExtensionKinds()) {
        if (extensionName(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

} // namespace kiv
