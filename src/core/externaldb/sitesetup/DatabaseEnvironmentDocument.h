#pragma once

#include <map>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/projects/ProjectEnvironmentDocument.h"

namespace kiv {

/// A Laravel `.env` whose database settings are rewritten in place: assigned keys get their line
/// replaced, new keys are appended, and every other line comes out byte for byte as it was.
struct DatabaseEnvironmentDocument
{
    /// The file as read, line ends and all.
    ProjectEnvironmentDocument source;
    std::map<QString, QString> values;
    std::map<QString, int> keyLines;

    /// Throws KIVError for a file the project `.env` reader refuses.
    explicit DatabaseEnvironmentDocument(const QString &text);

    /// The new file with `changes` applied. Throws KIVError when a replaced key has a multi-line value.
    QByteArray replacing(const std::map<QString, QString> &changes) const;

    /// A value as written between double quotes, wrapped once more where a reader would take it
    /// for a literal or a quoted text.
    static QString escape(const QString &value);
};

} // namespace kiv
