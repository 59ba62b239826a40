#include "core/projects/ProjectEnvironmentDocument.h"

#include <optional>

#include <QRegularExpression>
#include <QStringDecoder>

#include "core/foundation/KIVError.h"
#include "core/foundation/TextTrim.h"

namespace kiv {

namespace {

const QString exportPrefix = QStringLiteral("export ");

/// Spaces and tabs; line ends never remain inside a line.
bool isBlank(QChar character)
{
    return character == QLatin1Char('\t') || character.category() == QChar::Separator_Space;
}

/// The position of the first `quote` that no odd run of backslashes escapes.
std::optional<qsizetype> firstUnescaped(QStringView text, QChar quote)
{
    bool escaped = false;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text[index];
        if (character == quote && !escaped) {
            return index;
        }
        escaped = character == QLatin1Char('\\') ? !escaped : false;
    }
    return std::nullopt;
}

bool isValidKey(const QString &key)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_]*\\z"));
    return pattern.match(key).hasMatch();
}

QString decoded(const QByteArray &bytes)
{
    // The byte-order mark, if any, is kept: it is part of the first line the user wrote.
    // Stateless, so that an incomplete sequence at the end counts as an error instead of being held
    // back for input that never comes (and dropped from the rewritten file).
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw KIVError(QStringLiteral("The project's .env is not UTF-8. It was left untouched."));
    }
    return text;
}

/// A generated value goes between double quotes on one line, so nothing in it may end the
/// quote, escape, expand or break the line in the tools that read `.env`.
bool isSafeValue(const QString &value)
{
    for (const char32_t codePoint : value.toUcs4()) {
        const QChar::Category category = QChar::category(codePoint);
        if (category == QChar::Other_Control || category == QChar::Other_Format || codePoint == U'"' ||
            codePoint == U'\\' || codePoint == U'$') {
            return false;
        }
    }
    return true;
}

/// Splits `text` at every line end: CR LF, a lone LF and a lone CR.
void splitLines(const QString &text, QStringList &lines, QStringList &ends)
{
    qsizetype start = 0;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text[index];
        if (character != QLatin1Char('\n') && character != QLatin1Char('\r')) {
            continue;
        }
        const bool pair =
            character == QLatin1Char('\r') && index + 1 < text.size() && text[index + 1] == QLatin1Char('\n');
        lines.append(text.sliced(start, index - start));
        ends.append(text.sliced(index, pair ? 2 : 1));
        index += pair ? 1 : 0;
        start = index + 1;
    }
    if (start < text.size()) {
        lines.append(text.sliced(start));
        ends.append(QString());
    }
}

/// The line end used most; on a tie the one that came first.
QString dominantLineEnd(const QStringList &ends)
{
    QString dominant = QStringLiteral("\n");
    qsizetype most = 0;
    for (const QString &end : ends) {
        const qsizetype count = ends.count(end);
        if (!end.isEmpty() && count > most) {
            dominant = end;
            most = count;
        }
    }
    return dominant;
}

} // namespace

QByteArray ProjectEnvironmentDocument::rendered(const std::map<int, QString> &replaced,
                                                const QStringList &appended, bool endWithNewline) const
{
    QString text;
    for (int index = 0; index < lines.size(); ++index) {
        const auto replacement = replaced.find(index);
        text += replacement == replaced.end() ? lines[index] : replacement->second;
        const bool last = index == lines.size() - 1;
        // The last line gains a line end only when something follows it or one is asked for.
        text += !lineEnds[index].isEmpty() || !last || (appended.isEmpty() && !endWithNewline)
                    ? lineEnds[index]
                    : lineSeparator;
    }
    for (const QString &line : appended) {
        text += line + lineSeparator;
    }
    return text.toUtf8();
}

bool ProjectEnvironmentDocument::closesQuote(QStringView text, QChar quote)
{
    return firstUnescaped(text, quote).has_value();
}

ProjectEnvironmentDocument::ProjectEnvironmentDocument(const std::optional<QByteArray> &data)
{
    const QString text = data ? decoded(*data) : QString();
    splitLines(text, lines, lineEnds);
    lineSeparator = dominantLineEnd(lineEnds);
    endsWithNewline = !lineEnds.isEmpty() && !lineEnds.last().isEmpty();

    std::optional<QChar> openQuote;
    for (int index = 0; index < lines.size(); ++index) {
        const QString &line = lines[index];
        if (openQuote) {
            if (closesQuote(line, *openQuote)) {
                openQuote.reset();
            }
            continue;
        }
        const QString content = trimmedBy(line, isBlank);
        const qsizetype equals = content.indexOf(QLatin1Char('='));
        if (content.startsWith(QLatin1Char('#')) || equals < 0) {
            continue;
        }
        QString key = trimmedBy(QStringView(content).first(equals), isBlank);
        if (key.startsWith(exportPrefix)) {
            key = trimmedBy(QStringView(key).sliced(exportPrefix.size()), isBlank);
        }
        if (!isValidKey(key)) {
            continue;
        }
        if (lineIndexes.contains(key)) {
            throw KIVError(
                QStringLiteral("The project's .env contains duplicate %1 assignments. Resolve them "
                               "before provisioning so no value is changed ambiguously.")
                    .arg(key));
        }
        lineIndexes[key] = index;
        const QString raw = trimmedBy(QStringView(content).sliced(equals + 1), isBlank);
        if (raw.startsWith(QLatin1Char('"')) || raw.startsWith(QLatin1Char('\''))) {
            const QChar quote = raw.front();
            const QStringView rest = QStringView(raw).sliced(1);
            if (const std::optional<qsizetype> closing = firstUnescaped(rest, quote)) {
                values[key] = rest.first(*closing).toString();
            } else {
                values[key] = multilineMarker;
                openQuote = quote;
            }
            continue;
        }
        const qsizetype comment = raw.indexOf(QStringLiteral(" #"));
        values[key] = comment < 0 ? raw : trimmedBy(QStringView(raw).first(comment), isBlank);
    }
    if (openQuote) {
        throw KIVError(
            QStringLiteral("The project's .env has an unfinished quoted value. It was left untouched."));
    }
}

QByteArray ProjectEnvironmentDocument::merging(const std::map<QString, QString> &changes) const
{
    std::map<int, QString> replaced;
    QStringList appended;
    for (const auto &[key, value] : changes) {
        if (!isSafeValue(value)) {
            throw KIVError(
                QStringLiteral("The generated value for %1 is not a safe single-line environment value.")
                    .arg(key));
        }
        const QString line = key + QStringLiteral("=\"") + value + QLatin1Char('"');
        const auto assigned = lineIndexes.find(key);
        if (assigned == lineIndexes.end()) {
            appended.append(line);
            continue;
        }
        const QString &current = values.at(key);
        if (current == multilineMarker) {
            throw KIVError(
                QStringLiteral("%1 has a multiline value. Change it manually before provisioning; KIV "
                               "left it untouched.")
                    .arg(key));
        }
        if (current != value) {
            replaced[assigned->second] = line;
        }
    }
    return rendered(replaced, appended, !changes.empty());
}

} // namespace kiv
