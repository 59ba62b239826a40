#include "core/php/PHPManagedRuntimeDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "core/foundation/KIVError.h"

namespace kiv::PHPManagedRuntimeDefaults {

namespace {

void appendStatus(std::vector<std::int64_t> &values, const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid()) {
        throw KIVError(QStringLiteral("The managed PHP runtime changed."));
    }
    values.insert(values.end(), {
                                    static_cast<std::int64_t>(status.st_dev),
                                    static_cast<std::int64_t>(status.st_ino),
                                    static_cast<std::int64_t>(status.st_size),
                                    static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                    static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                                    static_cast<std::int64_t>(status.st_ctim.tv_sec),
                                    static_cast<std::int64_t>(status.st_ctim.tv_nsec),
                                });
}

} // namespace

Identity Identity::of(const QString &executable, const QString &receipt)
{
    Identity identity;
    appendStatus(identity.values, executable);
    appendStatus(identity.values, receipt);
    return identity;
}

bool supports(const QString &features)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList words = features.split(whiteSpace, Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return false;
    }
    for (const QString &word : words) {
        if (word.toLower().contains(QLatin1String("openmp"))) {
            return false;
        }
    }
    return true;
}

QString applied(const QString &text, bool hasBlock)
{
    if (text.startsWith(block)) {
        return hasBlock ? text : text.mid(block.size());
    }
    if (!hasBlock || text.contains(marker)) {
        return text;
    }
    return block + text;
}

} // namespace kiv::PHPManagedRuntimeDefaults
