#include "core/projects/ProjectEnvironmentDocument.h"

#include <optional>

#include <QRegularExpression>
#include <QStringDecoder>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

const QString exportPrefix = QStringLiteral("export ");

/// Spaces and tabs, not line ends: a carriage return left inside a line of a mixed file is part
/// of that line's text.
bool isBlank(QChar character)
{
    return character == QLatin1Char('\t') || character.category() == QChar::Separator_Space;
}

QString trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin).toString();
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
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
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

} // namespace

bool ProjectEnvironmentDocument::closesQuote(QStringView text, QChar quote)
{
    return firstUnescaped(text, quote).has_value();
}

ProjectEnvironmentDocument::ProjectEnvironmentDocument(const std::optional<QByteArray> &data)
{
    const QString text = data ? decoded(*data) : QString();
    const QString crlf = QStringLiteral("\r\n");
    lineSeparator = text.contains(crlf) ? crlf : QStringLiteral("\n");
    endsWithNewline = text.endsWith(QLatin1Char('\n'));
    if (!text.isEmpty()) {
        lines = text.split(lineSeparator);
        if (endsWithNewline && lines.last().isEmpty()) {
            lines.removeLast();
        }
    }

    std::optional<QChar> openQuote;
    for (int index = 0; index < lines.size(); ++index) {
        const QString &line = lines[index];
        if (openQuote) {
            if (closesQuote(line, *openQuote)) {
                openQuote.reset();
            }
            continue;
        }
        const QString content = trimmed(line);
        const qsizetype equals = content.indexOf(QLatin1Char('='));
        if (content.startsWith(QLatin1Char('#')) || equals < 0) {
            continue;
        }
        QString key = trimmed(QStringView(content).first(equals));
        if (key.startsWith(exportPrefix)) {
            key = trimmed(QStringView(key).sliced(exportPrefix.size()));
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
        const QString raw = trimmed(QStringView(content).sliced(equals + 1));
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
        values[key] = comment < 0 ? raw : trimmed(QStringView(raw).first(comment));
    }
    if (openQuote) {
        throw KIVError(
            QStringLiteral("The project's .env has an unfinished quoted value. It was left untouched."));
    }
}

QByteArray ProjectEnvironmentDocument::merging(const std::map<QString, QString> &changes) const
{
    QStringList merged = lines;
    for (const auto &[key, value] : changes) {
        if (!isSafeValue(value)) {
            throw KIVError(
                QStringLiteral("The generated value for %1 is not a safe single-line environment value.")
                    .arg(key));
        }
        const QString line = key + QStringLiteral("=\"") + value + QLatin1Char('"');
        const auto assigned = lineIndexes.find(key);
        if (assigned == lineIndexes.end()) {
            merged.append(line);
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
            merged[assigned->second] = line;
        }
    }
    QString text = merged.join(lineSeparator);
    // A file that ended with a lone line feed inside carriage-return lines keeps it in its last
    // line; adding the separator there would change bytes the merge did not touch.
    const bool lastLineHoldsFinalNewline = !lines.isEmpty() && lines.last().endsWith(QLatin1Char('\n'));
    const bool endedWithSeparator = endsWithNewline && !lastLineHoldsFinalNewline;
    if (endedWithSeparator || !changes.empty()) {
        text += lineSeparator;
    }
    return text.toUtf8();
}

} // namespace kiv
