#include "core/serving/ProcessKeeper.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include "platform/modules/CompanionProgram.h"

namespace kiv::ProcessKeeper {

namespace {

/// Only a program of the build tree runs a keeper from it: an installed program never starts a
/// program from a folder its user may write.
bool isInBuildTree(const QString &program)
{
    const QString tree = QFileInfo(QString::fromUtf8(KIV_BUILD_TREE)).canonicalFilePath();
    const QString canonical = QFileInfo(program).canonicalFilePath();
    return !tree.isEmpty() && canonical.startsWith(tree + QLatin1Char('/'));
}

} // namespace

const QByteArray &program()
{
    static const QByteArray keeper = [] {
        QString found = CompanionProgram::find(QStringLiteral("kiv-process-keeper"));
        if (found.isEmpty() && isInBuildTree(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")))) {
            const QFileInfo built(QString::fromUtf8(KIV_BUILT_PROCESS_KEEPER));
            if (built.isFile() && built.isExecutable()) {
                found = built.absoluteFilePath();
            }
        }
        return QFile::encodeName(found);
    }();
    return keeper;
}

} // namespace kiv::ProcessKeeper
