#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QUuid>

namespace kiv {

/// `migration-journal.json` in a version migration's recovery folder: the services the migration
/// registered so far. It exists only while the migration runs, so one found at a start belongs to
/// a migration that the app's end cut short, whose services are still on the list.
struct ServiceMigrationJournal
{
    QUuid source;
    QString sourceName;
    std::optional<QUuid> snapshot;
    std::optional<QUuid> destination;

    friend bool operator==(const ServiceMigrationJournal &, const ServiceMigrationJournal &) = default;

    static inline const QString fileName = QStringLiteral("migration-journal.json");

    /// Writes the journal into `recoveryFolder`, owner-only and atomically.
    void write(const QString &recoveryFolder) const;
    /// The journal of `recoveryFolder`; none when there is none. Throws KIVError when it cannot be
    /// read.
    static std::optional<ServiceMigrationJournal> read(const QString &recoveryFolder);
    /// Deletes the journal of `recoveryFolder`, if any. Throws the platform's error.
    static void remove(const QString &recoveryFolder);
    /// The recovery folders under `migrationsFolder` that hold a journal, by name.
    static std::vector<QString> unfinished(const QString &migrationsFolder);
};

void to_json(nlohmann::json &json, const ServiceMigrationJournal &journal);
void from_json(const nlohmann::json &json, ServiceMigrationJournal &journal);

} // namespace kiv
