#include "support/TestEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

namespace kiv::test {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char *name, const std::optional<QString> &value)
    : m_name(name)
{
    if (const char *previous = std::getenv(name)) {
        m_previous = QByteArray(previous);
    }
    if (value) {
        setenv(name, value->toLocal8Bit().constData(), 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (m_previous) {
        setenv(m_name.constData(), m_previous->constData(), 1);
    } else {
        unsetenv(m_name.constData());
    }
}

namespace {

/// The folder's path. A folder that could not be made (a full disk) has none, and an empty data
/// root or home would send the app's files to the filesystem's root.
QString madeFolder(const QTemporaryDir &folder)
{
    if (!folder.isValid()) {
        throw std::runtime_error("no temporary folder could be made: " + folder.errorString().toStdString());
    }
    return folder.path();
}

} // namespace

TemporaryDataRoot::TemporaryDataRoot()
    : m_kivHome("KIV_HOME", madeFolder(m_folder))
    , m_marloHome("MARLO_HOME", std::nullopt)
{
    // Tests make their projects here too.
    letSiteAccountsPass(m_folder.path());
}

FakeHome::FakeHome()
    : m_home("HOME", madeFolder(m_folder))
    , m_configHome("XDG_CONFIG_HOME", m_folder.filePath(QStringLiteral(".config")))
    , m_kivHome("KIV_HOME", std::nullopt)
    , m_marloHome("MARLO_HOME", std::nullopt)
{
    // A fresh temporary folder is 0700 already; the home must also not be group-writable for the
    // alias checks, which QTemporaryDir guarantees. Tests make their projects here too.
    letSiteAccountsPass(m_folder.path());
}

void writeFile(const QString &path, const QByteArray &content, int mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return;
    }
    file.close();
    chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

int permissionBits(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

SitePortRanges sitePortsOfItsOwn()
{
    const std::int64_t http = freeLoopbackPorts(loopbackPortBlockSize);
    const std::int64_t https = freeLoopbackPorts(loopbackPortBlockSize);
    return {.firstHTTP = http,
            .lastHTTP = http + loopbackPortBlockSize - 1,
            .firstHTTPS = https,
            .lastHTTPS = https + loopbackPortBlockSize - 1};
}

ServicePortSuggestion servicePortsOfItsOwn()
{
    const int first = freeLoopbackPorts(loopbackPortBlockSize);
    return {.first = first, .last = first + loopbackPortBlockSize - 1};
}

void letSiteAccountsPass(const QString &folder)
{
    if (::geteuid() == 0) {
        EXPECT_EQ(::chmod(QFile::encodeName(folder).constData(), 0711), 0) << folder.toStdString();
    }
}

QString failure(const std::function<void()> &step)
{
    try {
        step();
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

QString describedProcess(const OwnedCommandChildren::ProcessEntry &entry)
{
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry.identity.pid));
    QByteArray command = commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
    command.replace('\0', ' ');
    return QStringLiteral("%1 (parent %2, state %3): %4")
        .arg(entry.identity.pid)
        .arg(entry.parentPid)
        .arg(QChar::fromLatin1(entry.state))
        .arg(QString::fromLocal8Bit(command.trimmed()));
}

} // namespace kiv::test

void PrintTo(const QString &text, std::ostream *stream)
{
    *stream << '"' << text.toStdString() << '"';
}
