#include "platform/trust/SystemAuthorityFile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QFile>

#include "platform/crypto/Cryptography.h"
#include "platform/host/FileReplacement.h"

namespace kiv::SystemAuthorityFile {

namespace {

[[noreturn]] void refuse(const QString &sentence)
{
    throw std::runtime_error(sentence.toStdString());
}

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// An open descriptor, closed when it goes.
class Descriptor
{
public:
    explicit Descriptor(int descriptor)
        : m_descriptor(descriptor)
    {}
    Descriptor(Descriptor &&other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1))
    {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&) = delete;
    ~Descriptor()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    int get() const { return m_descriptor; }
    bool isOpen() const { return m_descriptor >= 0; }
    /// Closes it now, telling whether the data reached the file.
    bool close()
    {
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        return ::close(descriptor) == 0;
    }

private:
    int m_descriptor;
};

/// Acts with the identity of `user` (user, group and supplementary groups) while it lives, so
/// that a file root opens for a caller is one the caller could open itself. Nothing changes when
/// the process already is that user. Coming back to root cannot fail for a process that was root;
/// should it fail anyway, the program ends rather than carry on as someone else.
class ActingAs
{
public:
    explicit ActingAs(uid_t user)
    {
        if (user == ::geteuid()) {
            return;
        }
        const passwd *entry = ::getpwuid(user);
        if (entry == nullptr) {
            refuse(QStringLiteral("KIV could not find the user %1 who asked for the change.").arg(user));
        }
        const std::string name = entry->pw_name;
        const gid_t group = entry->pw_gid;
        int count = 0;
        ::getgrouplist(name.c_str(), group, nullptr, &count);
        std::vector<gid_t> groups(std::size_t(std::max(count, 1)));
        if (::getgrouplist(name.c_str(), group, groups.data(), &count) < 0) {
            refuse(QStringLiteral("KIV could not read the groups of the user %1.").arg(user));
        }
        groups.resize(std::size_t(count));

        m_savedGroup = ::getegid();
        const int saved = ::getgroups(0, nullptr);
        m_savedGroups.resize(std::size_t(std::max(saved, 0)));
        if (saved < 0 || ::getgroups(saved, m_savedGroups.data()) != saved) {
            refuse(QStringLiteral("KIV could not read its own groups."));
        }
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setegid(group) != 0 || ::seteuid(user) != 0) {
            const int error = errno;
            restore(); // a throwing constructor leaves no destructor to do it
            refuse(
                QStringLiteral("KIV could not act as the user %1: %2.").arg(user).arg(systemMessage(error)));
        }
        m_active = true;
    }
    ActingAs(const ActingAs &) = delete;
    ActingAs &operator=(const ActingAs &) = delete;
    ~ActingAs()
    {
        if (m_active) {
            restore();
        }
    }

private:
    void restore() const
    {
        if (::seteuid(0) != 0 || ::setegid(m_savedGroup) != 0 ||
            ::setgroups(m_savedGroups.size(), m_savedGroups.data()) != 0) {
            std::abort();
        }
    }

    bool m_active = false;
    gid_t m_savedGroup = 0;
    std::vector<gid_t> m_savedGroups;
};

int openAs(const QString &path, uid_t user)
{
    const ActingAs acting(user);
    // Not blocking, so that a named pipe cannot hold the program; no terminal taken over.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    if (descriptor < 0) {
        refuse(QStringLiteral("KIV could not read %1: %2.").arg(path, systemMessage(error)));
    }
    return descriptor;
}

} // namespace

QByteArray readAs(const QString &path, uid_t user)
{
    Descriptor file(openAs(path, user));
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(QStringLiteral("%1 is not a regular file.").arg(path));
    }
    QByteArray bytes(largestFile, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t step = ::read(file.get(), bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step < 0) {
            const int error = errno;
            refuse(QStringLiteral("KIV could not read %1: %2.").arg(path, systemMessage(error)));
        }
        if (step == 0) {
            break;
        }
        filled += step;
    }
    if (filled >= largestFile) {
        refuse(QStringLiteral("%1 is too large for a certificate (100,000 bytes or more).").arg(path));
    }
    bytes.truncate(filled);
    return bytes;
}

QByteArray authorityPem(QByteArrayView bytes, const QString &path)
{
    using Outcome = Cryptography::AuthorityFile::Outcome;
    const Cryptography::AuthorityFile file = Cryptography::instance().authorityFile(bytes);
    switch (file.outcome) {
    case Outcome::authority:
        return file.pem;
    case Outcome::unreadable:
        refuse(QStringLiteral("KIV could not read the certificate."));
    case Outcome::severalCertificates:
        refuse(QStringLiteral("%1 holds more than one certificate.").arg(path));
    case Outcome::noCertificate:
        refuse(QStringLiteral("%1 holds no PEM certificate.").arg(path));
    case Outcome::otherBlocks:
        refuse(QStringLiteral("%1 holds more than the authority's certificate.").arg(path));
    case Outcome::noAuthority:
        refuse(QStringLiteral("%1 is not a certificate authority.").arg(path));
    case Outcome::unwritable:
        break;
    }
    refuse(QStringLiteral("KIV could not write the certificate out again."));
}

void place(const QByteArray &pem, const SystemTrustStore &store)
{
    FileReplacement::replace(store.location().certificateFolder, SystemTrustStore::certificateFileName(), pem,
                             0644);
}

void remove(const SystemTrustStore &store)
{
    const QString folderPath = store.location().certificateFolder;
    const Descriptor folder(
        ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen()) {
        const int error = errno;
        if (error == ENOENT) {
            return;
        }
        refuse(QStringLiteral("KIV could not open %1: %2.").arg(folderPath, systemMessage(error)));
    }
    if (::unlinkat(folder.get(), QFile::encodeName(SystemTrustStore::certificateFileName()).constData(), 0) !=
            0 &&
        errno != ENOENT) {
        const int error = errno;
        refuse(QStringLiteral("KIV could not remove %1: %2.")
                   .arg(store.certificatePath(), systemMessage(error)));
    }
}

} // namespace kiv::SystemAuthorityFile
