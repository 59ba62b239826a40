#include "core/creators/PrivateFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <QFile>

#include "core/foundation/FileCommit.h"

namespace kiv {

void writePrivateFile(const QByteArray &bytes, const QString &path)
{
    FileCommit::writeAtomically(path, bytes, 0600);
    // The mode is set again after the rename: a umask never widens it, but the promise is the
    // final file's mode, whatever the writer did.
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + path.toStdString());
    }
}

} // namespace kiv
