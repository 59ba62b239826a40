#include "core/services/processes/PostgresRuntimeEnvironment.h"

#include <algorithm>
#include <array>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace kiv::PostgresRuntimeEnvironment {

using namespace Qt::StringLiterals;

namespace {

bool isPostgresProgram(const QString &name)
{
    static const std::array<QString, 14> programs = {
        u"postgres"_s, u"postmaster"_s, u"initdb"_s,     u"pg_ctl"_s,     u"psql"_s,
        u"pg_dump"_s,  u"pg_dumpall"_s, u"pg_restore"_s, u"pg_isready"_s, u"pg_config"_s,
        u"createdb"_s, u"dropdb"_s,     u"createuser"_s, u"dropuser"_s};
    return std::find(programs.begin(), programs.end(), name) != programs.end();
}

bool isUsableFolder(const QString &path)
{
    for (const QChar character : path) {
        // ":" separates the list, and a control character has no place in a folder we pass on.
        if (character == u':' || character.category() == QChar::Other_Control) {
            return false;
        }
    }
    return QFileInfo::exists(path + u"/libpq.so.5"_s);
}

} // namespace

EnvironmentMap forExecutable(const QString &program)
{
    const QFileInfo resolved(
        QFileInfo(program).canonicalFilePath().isEmpty() ? program : QFileInfo(program).canonicalFilePath());
    if (!isPostgresProgram(resolved.fileName())) {
        return {};
    }
    const QDir bin = resolved.absoluteDir();
    if (bin.dirName() != u"bin"_s) {
        return {};
    }
    const QString prefix = QFileInfo(bin.absolutePath()).absolutePath();
    const QString library = prefix + u"/lib"_s;
    QStringList candidates = {library};
    static const QRegularExpression versioned(u"^postgresql@[0-9]+$"_s);
    const QString holder = QFileInfo(QFileInfo(prefix).absolutePath()).fileName();
    if (versioned.match(holder).hasMatch()) {
        candidates << library + u'/' + holder;
    }
    candidates << library + u"/postgresql"_s;

    QStringList taken;
    for (const QString &candidate : candidates) {
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        const QString folder = QDir::cleanPath(canonical.isEmpty() ? candidate : canonical);
        if (!isUsableFolder(folder) || taken.contains(folder)) {
            continue;
        }
        taken << folder;
    }
    if (taken.isEmpty()) {
        return {};
    }
    return {{u"LD_LIBRARY_PATH"_s, taken.join(u':')}};
}

std::optional<QString> shareFolder(const QString &prefix)
{
    for (const QString &candidate :
         {prefix + u"/share/postgresql"_s, prefix + u"/share/"_s + QFileInfo(prefix).fileName()}) {
        if (QFileInfo(candidate + u"/postgres.bki"_s).isFile()) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace kiv::PostgresRuntimeEnvironment
