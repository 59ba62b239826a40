#include "platform/trust/NssTrustStore.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace kiv {

NssTrustStore::Location NssTrustStore::userDefault(const QString &home)
{
    return Location{.database = home + QStringLiteral("/.pki/nssdb")};
}

NssTrustStore::NssTrustStore(Location location)
    : m_location(std::move(location))
{}

bool NssTrustStore::hasDatabase() const
{
    return QFileInfo::exists(m_location.database + QStringLiteral("/cert9.db"));
}

NssTrustStore::Command NssTrustStore::command(QStringList arguments) const
{
    arguments.insert(1, QStringLiteral("-d"));
    arguments.insert(2, QStringLiteral("sql:") + m_location.database);
    return Command{m_location.certutil, std::move(arguments)};
}

NssTrustStore::Command NssTrustStore::createDatabase() const
{
    return command({QStringLiteral("-N"), QStringLiteral("--empty-password")});
}

NssTrustStore::Command NssTrustStore::showCertificate(const QString &nickname) const
{
    return command({QStringLiteral("-L"), QStringLiteral("-n"), nickname, QStringLiteral("-a")});
}

NssTrustStore::Command NssTrustStore::listCertificates() const
{
    return command({QStringLiteral("-L")});
}

NssTrustStore::Command NssTrustStore::add(const QString &nickname, const QString &pemFile,
                                          const QString &trust) const
{
    return command({QStringLiteral("-A"), QStringLiteral("-n"), nickname, QStringLiteral("-t"), trust,
                    QStringLiteral("-i"), pemFile});
}

NssTrustStore::Command NssTrustStore::setTrust(const QString &nickname, const QString &trust) const
{
    return command({QStringLiteral("-M"), QStringLiteral("-n"), nickname, QStringLiteral("-t"), trust});
}

NssTrustStore::Command NssTrustStore::remove(const QString &nickname) const
{
    return command({QStringLiteral("-D"), QStringLiteral("-n"), nickname});
}

std::optional<QByteArray> NssTrustStore::certificateInOutput(const QString &output)
{
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const QString end = QStringLiteral("-----END CERTIFICATE-----");
    const qsizetype start = output.indexOf(begin);
    const qsizetype stop = start < 0 ? -1 : output.indexOf(end, start + begin.size());
    if (stop < 0) {
        return std::nullopt;
    }
    const QByteArray der =
        QByteArray::fromBase64(output.mid(start + begin.size(), stop - start - begin.size())
                                   .simplified()
                                   .remove(QLatin1Char(' '))
                                   .toLatin1());
    return der.isEmpty() ? std::nullopt : std::optional<QByteArray>(der);
}

std::optional<QString> NssTrustStore::flagsInListing(const QString &listing, const QString &nickname)
{
    static const QRegularExpression flagsPattern(QStringLiteral("^[A-Za-z]*,[A-Za-z]*,[A-Za-z]*$"));
    for (const QString &line : listing.split(QLatin1Char('\n'))) {
        if (!line.startsWith(nickname)) {
            continue;
        }
        const QString rest = line.mid(nickname.size());
        if (rest.isEmpty() || !rest.front().isSpace()) {
            continue; // a longer nickname that begins with ours
        }
        const QString flags = rest.trimmed();
        if (flagsPattern.match(flags).hasMatch()) {
            return flags;
        }
    }
    return std::nullopt;
}

bool NssTrustStore::trustsServers(const QString &flags)
{
    return flags.section(QLatin1Char(','), 0, 0).contains(QLatin1Char('C'));
}

} // namespace kiv
