#include "core/inspector/InspectorMailSafety.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace kiv::InspectorMailSafety {

QString contentID(const QString &text)
{
    QString trimmed = text.trimmed();
    qsizetype start = 0;
    qsizetype end = trimmed.size();
    const auto isBracket = [](QChar character) { return character == u'<' || character == u'>'; };
    while (start < end && isBracket(trimmed.at(start))) {
        ++start;
    }
    while (end > start && isBracket(trimmed.at(end - 1))) {
        --end;
    }
    return trimmed.mid(start, end - start);
}

QString replacingContentIDs(const QString &html, const std::map<QString, QString> &resources)
{
    static const QRegularExpression imageURI(
        QStringLiteral("\\Adata:image/(png|jpeg|gif|webp|avif);base64,[A-Za-z0-9+/]+=*\\z"));
    static const QRegularExpression reference(QStringLiteral("cid:([^\\s\"'<>\\)]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    std::map<QString, QString> kept;
    for (const auto &[id, uri] : resources) {
        if (uri.toUtf8().size() <= largestDataURI && imageURI.match(uri).hasMatch()) {
            kept.emplace(id, uri);
        }
    }
    QString result = html;
    std::vector<QRegularExpressionMatch> matches;
    for (QRegularExpressionMatchIterator found = reference.globalMatch(html); found.hasNext();) {
        matches.push_back(found.next());
    }
    // From the last to the first, so the positions of the earlier matches stay valid.
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        const QString captured = match->captured(1);
        const QString decoded = QUrl::fromPercentEncoding(captured.toUtf8());
        const bool decodes =
            !decoded.contains(QChar::ReplacementCharacter) || captured.contains(QChar::ReplacementCharacter);
        const auto image = kept.find(contentID(decodes ? decoded : captured));
        if (image != kept.end()) {
            result.replace(match->capturedStart(0), match->capturedLength(0), image->second);
        }
    }
    return result;
}

QString document(const QString &body)
{
    static const QString head =
        QStringList{
            QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\">"),
            QStringLiteral(
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
                "'none'; connect-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src 'none'; "
                "frame-src 'none'; object-src 'none'; media-src 'none'; form-action 'none'; base-uri "
                "'none'\">"),
            QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            QStringLiteral("<meta name=\"color-scheme\" content=\"light\">"),
            QStringLiteral(
                "<style>html{color-scheme:light;background:white}body{font-family:-apple-system,system-ui;"
                "font-size:14px;color:#1d1d1f;background:white;margin:24px;overflow-wrap:anywhere}img{max-"
                "width:100%}pre{white-space:pre-wrap}</style></head><body>"),
        }
            .join(QLatin1Char('\n'));
    return head + body + QStringLiteral("</body></html>");
}

} // namespace kiv::InspectorMailSafety
