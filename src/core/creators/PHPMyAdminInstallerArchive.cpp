// The checks between a downloaded phpMyAdmin archive and a configured site folder.
#include "core/creators/PHPMyAdminInstaller.h"

#include <set>

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QRegularExpression>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/ProcessRunner.h"
#include "core/packages/archives/ExtractedModes.h"

namespace kiv {

namespace {

constexpr qsizetype largestMemberCount = 29'999;
constexpr qsizetype largestPHPMyAdminListing = 8'000'000;
constexpr std::int64_t largestTotalSize = 256'000'000;

QString unsafeMember()
{
    return QStringLiteral("The phpMyAdmin archive contains an unsafe path, link, or oversized file.");
}

/// The system's archive tool: bsdtar reads zip archives and prints the long listing the checks
/// read (type character first, size in the fifth field).
const QString archiveTool = QStringLiteral("/usr/bin/bsdtar");

QCoro::Task<QString> runArchiveTool(QStringList arguments, double timeout, std::int64_t outputLimit,
                                    CancellationToken cancel)
{
    ProcessRunner::Request request{.executable = archiveTool,
                                   .arguments = std::move(arguments),
                                   .directory = std::nullopt,
                                   // A fixed locale and zone keep the listing's form the same everywhere.
                                   .environment = {{QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")},
                                                   {QStringLiteral("TZ"), QStringLiteral("UTC")},
                                                   {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}},
                                   .removingEnvironment = {},
                                   .timeout = timeout,
                                   .outputLimit = outputLimit,
                                   .standardInput = std::nullopt,
                                   .onOutput = {}};
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), std::move(cancel));
    // The tool's own words ("Truncated input file", "Damaged archive") tell the user nothing more.
    if (result.exitCode != 0 || result.signal != 0) {
        throw KIVError(QStringLiteral("The phpMyAdmin archive is damaged or incomplete."));
    }
    co_return result.stdout;
}

} // namespace

QCoro::Task<> PHPMyAdminInstaller::unpack(QString archive, QString workingFolder, QString rootName,
                                          CancellationToken cancel)
{
    QStringList namesArguments{QStringLiteral("-tf"), archive};
    const QString names =
        co_await runArchiveTool(std::move(namesArguments), 30, largestPHPMyAdminListing, cancel);
    QStringList detailsArguments{QStringLiteral("-tvf"), archive};
    const QString details =
        co_await runArchiveTool(std::move(detailsArguments), 30, largestPHPMyAdminListing, cancel);
    validateArchive(names, details, rootName);
    cancel.throwIfCancelled();
    QStringList extractArguments{QStringLiteral("-xf"),
                                 archive,
                                 QStringLiteral("-C"),
                                 workingFolder,
                                 QStringLiteral("--no-same-owner"),
                                 QStringLiteral("--no-same-permissions"),
                                 QStringLiteral("--no-acls"),
                                 QStringLiteral("--no-xattrs")};
    co_await runArchiveTool(std::move(extractArguments), 60, 2'000'000, std::move(cancel));
    // Stored modes less the umask could leave files others may change (under umask 000).
    ExtractedModes::settle(workingFolder + u'/' + rootName, 0755);
}

void PHPMyAdminInstaller::verify(const QByteArray &archive, const QByteArray &checksum,
                                 const QString &filename)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QStringList pieces = QString::fromUtf8(checksum).trimmed().split(blanks, Qt::SkipEmptyParts);
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    if (pieces.size() != 2 || pieces[0] != digest || pieces[1] != filename) {
        throw KIVError(QStringLiteral(
            "phpMyAdmin's official archive checksum did not match. The download was discarded."));
    }
}

void PHPMyAdminInstaller::validateArchive(const QString &names, const QString &details,
                                          const QString &rootName)
{
    const QStringList nameLines = names.split(u'\n', Qt::SkipEmptyParts);
    const QStringList detailLines = details.split(u'\n', Qt::SkipEmptyParts);
    if (nameLines.isEmpty() || nameLines.size() > largestMemberCount ||
        nameLines.size() != detailLines.size() || names.toUtf8().size() >= largestPHPMyAdminListing ||
        details.toUtf8().size() >= largestPHPMyAdminListing) {
        throw KIVError(QStringLiteral("The phpMyAdmin archive contains too many files."));
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression decimal(QStringLiteral("\\A[0-9]+\\z"));
    std::set<QString> seen;
    std::int64_t total = 0;
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        const QString &name = nameLines[index];
        const QString &detail = detailLines[index];
        const QStringList components = name.split(u'/');
        const QString member = name.endsWith(u'/') ? name.chopped(1) : name;
        const bool pathIsSafe =
            components.first() == rootName && !name.contains(u'\\') &&
            !PerceivedText::hasControlCharacter(name) && !components.contains(QStringLiteral("..")) &&
            !components.contains(QStringLiteral(".")) && !member.contains(QStringLiteral("//"));
        if (!pathIsSafe || detail.isEmpty() || !seen.insert(member).second ||
            (detail[0] != u'-' && detail[0] != u'd')) {
            throw KIVError(unsafeMember());
        }
        const QStringList fields = detail.split(blanks, Qt::SkipEmptyParts);
        if (fields.size() < 9 || !decimal.match(fields[4]).hasMatch()) {
            throw KIVError(unsafeMember());
        }
        bool fits = false;
        const qlonglong size = fields[4].toLongLong(&fits);
        if (!fits || size > largestTotalSize - total) {
            throw KIVError(unsafeMember());
        }
        total += size;
    }
}

QString PHPMyAdminInstaller::configuration(const PHPMyAdminProjectOptions &options, const QByteArray &secret,
                                           const QString &temporaryDirectory)
{
    options.validate();
    if (secret.size() != 32 || !temporaryDirectory.startsWith(u'/')) {
        throw KIVError(QStringLiteral("The phpMyAdmin configuration could not be created."));
    }
    const nlohmann::json settings{
        {"host", options.host}, {"port", options.port}, {"temp", temporaryDirectory}};
    const QByteArray encodedSettings = QByteArray::fromStdString(settings.dump()).toBase64();
    return QStringLiteral(
               "<?php\n"
               "// Created by KIV for an existing local database. Sign in with its own credentials.\n"
               "$kiv = json_decode(base64_decode('") +
           QString::fromLatin1(encodedSettings) +
           QStringLiteral("'), true);\n"
                          "$cfg['blowfish_secret'] = base64_decode('") +
           QString::fromLatin1(secret.toBase64()) +
           QStringLiteral(
               "');\n"
               "$cfg['AllowArbitraryServer'] = false;\n"
               "$cfg['Servers'][1]['auth_type'] = 'cookie';\n"
               "$cfg['Servers'][1]['host'] = $kiv['host'];\n"
               "$cfg['Servers'][1]['port'] = (string) $kiv['port'];\n"
               "$cfg['Servers'][1]['connect_type'] = 'tcp';\n"
               "$cfg['Servers'][1]['compress'] = false;\n"
               "// Local development databases may have no password. A username is still required.\n"
               "$cfg['Servers'][1]['AllowNoPassword'] = in_array($kiv['host'], ['127.0.0.1', '::1'], "
               "true);\n"
               "$cfg['TempDir'] = $kiv['temp'];\n"
               "$cfg['LoginCookieRecall'] = false;\n"
               "unset($kiv);\n");
}

} // namespace kiv
