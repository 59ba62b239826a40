#include "DevOriginState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace kiv::devorigin {

namespace {

constexpr const char *keyFileName = "signing-key.pem";

[[noreturn]] void fail(const QString &sentence)
{
    throw std::runtime_error(sentence.toStdString());
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

/// Whether `status` is of this user and closed to everyone else.
bool isPrivate(const struct stat &status)
{
    return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

void makePrivateFolder(const QString &folder)
{
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(encoded(folder).constData(), 0700) != 0 && errno != EEXIST) {
        fail(QStringLiteral("Cannot make the folder %1.").arg(folder));
    }
    struct stat status = {};
    if (::lstat(encoded(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !isPrivate(status)) {
        fail(QStringLiteral("%1 must be a folder of yours that only you can open (chmod 700).").arg(folder));
    }
}

QByteArray readPrivateFile(const QString &path, int descriptor)
{
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        fail(QStringLiteral("Cannot read %1.").arg(path));
    }
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || !isPrivate(status)) {
        fail(QStringLiteral("%1 must be a file of yours that only you can read (chmod 600).").arg(path));
    }
    return file.readAll();
}

/// Writes a new key to `path`, which must not exist yet; the file is 0600 from its first byte.
test::TestSigningKey createKey(const QString &path)
{
    const test::TestSigningKey key;
    const int descriptor =
        ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        fail(QStringLiteral("Cannot make the signing key %1.").arg(path));
    }
    const QByteArray pem = key.privateKeyPem();
    const bool written =
        ::write(descriptor, pem.constData(), static_cast<size_t>(pem.size())) == pem.size() &&
        ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!written) {
        ::unlink(encoded(path).constData());
        fail(QStringLiteral("Cannot write the signing key %1.").arg(path));
    }
    return key;
}

} // namespace

DevOriginState::DevOriginState(QString folder)
    : m_folder(std::move(folder))
{
    makePrivateFolder(m_folder);
    const QString lockPath = m_folder + QStringLiteral("/lock");
    m_lock = ::open(encoded(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lock < 0) {
        fail(QStringLiteral("Cannot open %1.").arg(lockPath));
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_lock);
        fail(QStringLiteral("Another kiv-dev-origin is serving from %1. Stop it first.").arg(m_folder));
    }
}

DevOriginState::~DevOriginState()
{
    ::close(m_lock);
}

QString DevOriginState::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kiv-dev-origin");
}

test::TestSigningKey DevOriginState::signingKey() const
{
    const QString path = m_folder + u'/' + QLatin1StringView(keyFileName);
    const int descriptor = ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno != ENOENT) {
            fail(QStringLiteral("Cannot open the signing key %1.").arg(path));
        }
        return createKey(path);
    }
    const QByteArray pem = readPrivateFile(path, descriptor);
    try {
        return test::TestSigningKey(pem);
    } catch (const std::runtime_error &) {
        fail(QStringLiteral("%1 holds no usable signing key. Move it away to make a new one.").arg(path));
    }
}

QString DevOriginState::freshServedFolder() const
{
    const QString served = m_folder + QStringLiteral("/served");
    QDir(served).removeRecursively();
    if (!QDir().mkpath(served)) {
        fail(QStringLiteral("Cannot make the folder %1.").arg(served));
    }
    return served;
}

} // namespace kiv::devorigin
