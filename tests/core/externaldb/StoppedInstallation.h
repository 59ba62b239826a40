#pragma once

#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"

namespace kiv::test {

inline void write(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    if (permissions) {
        file.setPermissions(permissions);
    }
}

inline const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

/// A stopped installation on disk: a data folder and a stand-in server program that reports
/// `release` for "--version".
struct StoppedInstallation
{
    StoppedInstallation(ServiceKind kind, const QString &programName, const QString &release)
    {
        data = folder.filePath(QStringLiteral("var/db/data"));
        program = folder.filePath(QStringLiteral("bin/") + programName);
        write(data + (kind == ServiceKind::postgresql ? QStringLiteral("/PG_VERSION")
                                                      : QStringLiteral("/ibdata1")),
              kind == ServiceKind::postgresql ? release.section(u'.', 0, 0).toUtf8() + '\n'
                                              : QByteArray("x"));
        write(data + QStringLiteral("/base/1/1259"), QByteArray(64, 'r'));
        write(program,
              "#!/bin/sh\necho '" + programName.toUtf8() + " (" + title(kind).toUtf8() + ") " +
                  release.toUtf8() + "'\n",
              executable);
        this->kind = kind;
    }

    ExternalDatabaseConnection connection(int port, std::optional<QString> socket = std::nullopt) const
    {
        return ExternalDatabaseConnection::make(
            QUuid::createUuid(), QStringLiteral("Old Postgres"), kind, QStringLiteral("127.0.0.1"), port,
            std::move(socket), QStringLiteral("shop"), QStringLiteral("shop"), QStringLiteral("Ruru"),
            std::nullopt, ExternalDatabaseRecoverySource{data, program, std::nullopt});
    }

    QTemporaryDir folder;
    QString data;
    QString program;
    ServiceKind kind;
};

} // namespace kiv::test
