#include "app/views/sites/SiteSettingsText.h"

#include <set>

#include "core/foundation/KIVError.h"
#include "core/serving/SiteResponsePolicy.h"

namespace kiv {

namespace {

/// Spaces and tabs only: other white space inside a header line is the policy's to refuse.
QString trimmedBlanks(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto isBlank = [](QChar character) { return character == u' ' || character == u'\t'; };
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

} // namespace

QString SiteSettingsText::aliasesText(const QStringList &aliases)
{
    return aliases.join(QStringLiteral(", "));
}

QStringList SiteSettingsText::aliases(const QString &text)
{
    QStringList result;
    for (const QString &piece : text.split(u',', Qt::SkipEmptyParts)) {
        const QString alias = piece.trimmed();
        if (!alias.isEmpty()) {
            result << alias;
        }
    }
    return result;
}

QString SiteSettingsText::headersText(const std::map<QString, QString> &headers)
{
    QStringList lines;
    for (const auto &[name, value] : headers) {
        lines << name + QStringLiteral(": ") + value;
    }
    return lines.join(u'\n');
}

std::map<QString, QString> SiteSettingsText::headers(const QString &text)
{
    std::map<QString, QString> headers;
    std::set<QString> seen;
    for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (trimmedBlanks(line).isEmpty()) {
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0) {
            throw KIVError(QStringLiteral("Write each header as Name: Value."));
        }
        const QString name = trimmedBlanks(line.left(colon));
        if (!seen.insert(name.toLower()).second) {
            throw KIVError(QStringLiteral("Each response header can appear only once."));
        }
        headers[name] = trimmedBlanks(line.mid(colon + 1));
    }
    return SiteResponsePolicy::normalizedHeaders(headers);
}

} // namespace kiv
