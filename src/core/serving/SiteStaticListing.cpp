#include "core/serving/SiteStaticListing.h"

#include <algorithm>

#include <QCollator>
#include <QLocale>
#include <QStringList>

namespace kiv::SiteStaticListing {

void sortByName(std::vector<Entry> &entries)
{
    // The C locale collates byte by byte and knows no numbers; a file manager never does that.
    const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale();
    QCollator collator{locale};
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&collator](const Entry &left, const Entry &right) {
        return collator.compare(left.name, right.name) < 0;
    });
}

QString escapedHtml(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    escaped.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    escaped.replace(QLatin1Char('\''), QLatin1String("&#39;"));
    return escaped;
}

QString encodedPathPiece(const QString &piece)
{
    static const QByteArray unreserved = "-._~";
    return QString::fromLatin1(piece.toUtf8().toPercentEncoding(unreserved));
}

QByteArray page(const QString &requestPath, const std::vector<Entry> &entries)
{
    QStringList prefix;
    for (const QString &piece : requestPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix.append(encodedPathPiece(piece));
    }
    QString items;
    for (const Entry &entry : entries) {
        const QString suffix = entry.isFolder ? QStringLiteral("/") : QString();
        QStringList pieces = prefix;
        pieces.append(encodedPathPiece(entry.name));
        const QString link = QLatin1Char('/') + pieces.join(QLatin1Char('/')) + suffix;
        items += QStringLiteral("<li><a href=\"") + escapedHtml(link) + QStringLiteral("\">") +
                 escapedHtml(entry.name + suffix) + QStringLiteral("</a></li>");
    }
    const QString path = escapedHtml(requestPath);
    const QString html =
        QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Index of ") + path +
        QStringLiteral("</title></head><body><h1>Index of ") + path + QStringLiteral("</h1><ul>") + items +
        QStringLiteral("</ul></body></html>");
    return html.toUtf8();
}

} // namespace kiv::SiteStaticListing
