#include "core/certificates/CertificatePairCommit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <QFile>

#include "core/foundation/FileCommit.h"
#include "core/foundation/SystemError.h"

namespace kiv {

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

void renameOrThrow(const QString &from, const QString &to)
{
    if (::rename(encoded(from).constData(), encoded(to).constData()) != 0) {
        throwSystemError(errno, to);
    }
}

} // namespace

void commitCertificatePair(const QString &certificatePath, const QString &keyPath,
                           const QByteArray &certificate, const QByteArray &key)
{
    const QString nextCertificate = certificatePath + QStringLiteral(".next");
    const QString nextKey = keyPath + QStringLiteral(".next");
    const QString previousKey = keyPath + QStringLiteral(".previous");
    auto discard = [&] {
        ::unlink(encoded(nextCertificate).constData());
        ::unlink(encoded(nextKey).constData());
    };
    // A failed write is said for the file being replaced, never for its ".next" beside it.
    const auto writeNext = [](const QString &next, const QString &live, const QByteArray &bytes,
                              mode_t mode) {
        try {
            FileCommit::writeAtomically(next, bytes, mode);
        } catch (const std::system_error &failed) {
            FileCommit::throwSaveFailure(failed.code(), live);
        }
    };
    try {
        writeNext(nextKey, keyPath, key, 0600);
        writeNext(nextCertificate, certificatePath, certificate, 0644);
        ::unlink(encoded(previousKey).constData());
        const bool hadKey = ::link(encoded(keyPath).constData(), encoded(previousKey).constData()) == 0;
        renameOrThrow(nextKey, keyPath);
        try {
            renameOrThrow(nextCertificate, certificatePath);
        } catch (...) {
            if (hadKey) {
                ::rename(encoded(previousKey).constData(), encoded(keyPath).constData());
            } else {
                ::unlink(encoded(keyPath).constData());
            }
            throw;
        }
        ::unlink(encoded(previousKey).constData());
    } catch (...) {
        discard();
        throw;
    }
}

} // namespace kiv
