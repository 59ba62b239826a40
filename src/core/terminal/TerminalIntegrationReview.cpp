// The two-step edit of a start-up file: a review computed from the bytes read, and an apply that
// writes it only while the file still holds exactly those bytes.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUuid>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVCommandPaths.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/terminal/TerminalIntegration.h"
#include "core/terminal/TerminalStartupFiles.h"

namespace kiv {

namespace {

struct Conflict
{
    const char *name;
    std::initializer_list<const char *> patterns;
};

const Conflict conflictTable[] = {
    {"nvm", {"nvm.sh", "NVM_DIR"}},
    {"fnm", {"fnm env"}},
    {"asdf", {"asdf.sh", "asdf/shims"}},
    {"mise", {"mise activate", "mise/shims"}},
    {"Ruru", {"Application Support/Ruru", "/Ruru/bin"}},
};

QString trimmedOfLineBreaks(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto isBreak = [](QChar character) { return character == u'\n' || character == u'\r'; };
    while (start < end && isBreak(text[start])) {
        ++start;
    }
    while (end > start && isBreak(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

/// The text of the bytes, a byte order mark at the start included: every byte outside the
/// block is written back as it was.
QString strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw KIVError(QStringLiteral("The shell configuration must be UTF-8 text."));
    }
    return text;
}

QStringList conflicts(QString text)
{
    // A byte order mark is no part of the first line's text, which may well be a comment.
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    QStringList lines;
    for (const QString &line :
         text.split(QRegularExpression(QStringLiteral("\r\n|[\n\r\v\f\u0085\u2028\u2029]")))) {
        qsizetype start = 0;
        while (start < line.size() && (line[start] == u' ' || line[start] == u'\t')) {
            ++start;
        }
        if (!line.mid(start).startsWith(u'#')) {
            lines << line;
        }
    }
    const QString active = lines.join(QLatin1Char('\n'));
    QStringList found;
    for (const Conflict &conflict : conflictTable) {
        for (const char *pattern : conflict.patterns) {
            if (active.contains(QLatin1String(pattern))) {
                found << QLatin1String(conflict.name);
                break;
            }
        }
    }
    return found;
}

QString standardisedText(const QString &path)
{
    return QDir::cleanPath(path);
}

QString backupFile(const QString &root, KIVShell shell, const QByteArray &contents)
{
    const QString folder = KIVPaths::ensureDirectory(root + QStringLiteral("/backups/terminal"));
    const QString path = folder + QLatin1Char('/') + KIVShells::rawValue(shell) + QLatin1Char('-') +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                         QStringLiteral(".backup");
    // Created with its final private mode before a byte is written, never over another file.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw KIVError(QStringLiteral("%1 could not be created: %2").arg(path, file.errorString()));
    }
    if (file.write(contents) != contents.size() || !file.flush()) {
        throw KIVError(QStringLiteral("%1 could not be written: %2").arg(path, file.errorString()));
    }
    file.close();
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0) {
        throwSystemError(errno, path);
    }
    return path;
}

} // namespace

TerminalIntegrationReview TerminalIntegration::review(KIVShell shell, const QString &home,
                                                      const QString &root, bool remove,
                                                      const EnvironmentMap &environment)
{
    const QString file = TerminalStartupFiles::configurationFile(shell, home);
    const std::optional<QByteArray> data = TerminalStartupFiles::read(file);
    const QString text = data ? strictUtf8(*data) : QString();

    const QString current = block(shell, root, home, environment);
    QStringList known{current};
    for (const QString &folder : TerminalStartupFiles::commandRoots(root, home, environment)) {
        known << TerminalStartupFiles::previousBlock(shell, folder);
    }

    QString working = text;
    bool found = false;
    const std::pair<QString, QString> markerPairs[] = {{beginMarker, endMarker},
                                                       {legacyBeginMarker, legacyEndMarker}};
    for (const auto &markers : markerPairs) {
        // Named apart: clang 14 cannot capture a structured binding in the lambda below.
        const QString &begin = markers.first;
        const QString &end = markers.second;
        const qsizetype begins = text.count(begin);
        const qsizetype ends = text.count(end);
        const QString duplicated = QStringLiteral("The KIV section in ") + QFileInfo(file).fileName() +
                                   QStringLiteral(" is incomplete or duplicated. Review it before changing "
                                                  "terminal setup.");
        if (begins != ends || begins > 1) {
            throw KIVError(duplicated);
        }
        if (begins == 0) {
            continue;
        }
        if (found) {
            throw KIVError(duplicated);
        }
        const qsizetype beginAt = working.indexOf(begin);
        const qsizetype endAt = working.indexOf(end);
        if (beginAt >= endAt) {
            throw KIVError(QStringLiteral("The KIV terminal section is invalid."));
        }
        qsizetype sectionEnd = endAt + end.size();
        if (sectionEnd < working.size() && working[sectionEnd] == u'\n') {
            ++sectionEnd;
        }
        const QString section = trimmedOfLineBreaks(working.mid(beginAt, sectionEnd - beginAt));
        const bool matches = std::any_of(known.begin(), known.end(), [&](QString form) {
            form.replace(beginMarker, begin);
            form.replace(endMarker, end);
            return trimmedOfLineBreaks(form) == section;
        });
        if (!matches) {
            throw KIVError(
                QStringLiteral("The KIV terminal section was edited. Review or remove it manually so "
                               "your changes are preserved."));
        }
        working.replace(beginAt, sectionEnd - beginAt, remove ? QString() : current);
        found = true;
    }
    if (!found && !remove) {
        if (!text.isEmpty() && !text.endsWith(u'\n')) {
            working += QLatin1Char('\n');
        }
        working += current;
    }

    TerminalIntegrationReview result;
    result.shell = shell;
    result.file = file;
    result.previous = data;
    result.updated = working.toUtf8();
    result.conflicts = conflicts(text);
    result.alreadyInstalled = found;
    result.needsUpdate = found && (!data || result.updated != *data);
    result.home = home;
    result.root = root;
    result.environment = environment;
    result.removing = remove;
    return result;
}

std::optional<QString> TerminalIntegration::apply(const TerminalIntegrationReview &review,
                                                  const QString &root)
{
    if (standardisedText(root) != standardisedText(review.root)) {
        throw KIVError(QStringLiteral("The KIV data root changed. Review terminal setup again."));
    }
    if (TerminalStartupFiles::read(review.file) != review.previous) {
        throw KIVError(QStringLiteral("Your shell configuration changed while this review was open. Review "
                                      "terminal setup again."));
    }
    if (!review.removing) {
        KIVCommandPaths::prepare(review.root, review.home, review.environment);
    }
    if (review.previous && *review.previous == review.updated) {
        return std::nullopt;
    }
    std::optional<QString> backup;
    if (review.previous) {
        backup = backupFile(review.root, review.shell, *review.previous);
    }
    const QString parent = QFileInfo(review.file).path();
    if (!QDir().mkpath(parent)) {
        throw KIVError(QStringLiteral("%1 could not be created.").arg(parent));
    }
    mode_t mode = 0600;
    struct stat status = {};
    if (::lstat(QFile::encodeName(review.file).constData(), &status) == 0) {
        mode = status.st_mode & 07777;
    }
    if (TerminalStartupFiles::read(review.file) != review.previous) {
        throw KIVError(
            QStringLiteral("Your shell configuration changed while terminal setup was being prepared. "
                           "Review it again."));
    }
    FileCommit::writeAtomically(review.file, review.updated, mode);
    return backup;
}

QStringList TerminalIntegration::migrateInstalled(const QString &root, const QString &home,
                                                  const EnvironmentMap &environment)
{
    if (KIVIdentity::hasCustomHome(environment)) {
        return {};
    }
    const QString data = standardisedText(root);
    if (data != standardisedText(home + QLatin1Char('/') + KIVIdentity::legacyDataDirectory) &&
        data != standardisedText(home + QLatin1Char('/') + KIVIdentity::dataDirectory)) {
        return {};
    }
    std::vector<TerminalIntegrationReview> reviews;
    for (const KIVShell shell : KIVShells::allCases) {
        reviews.push_back(review(shell, home, root, false, environment));
    }
    QStringList backups;
    for (const TerminalIntegrationReview &made : reviews) {
        if (!made.alreadyInstalled) {
            continue;
        }
        if (const std::optional<QString> backup = apply(made, root)) {
            backups << *backup;
        }
    }
    return backups;
}

} // namespace kiv
