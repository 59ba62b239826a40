#include "core/externaldb/sitesetup/DatabaseEnvironmentDocument.h"

#include "core/foundation/KIVError.h"
#include "core/projects/ProjectEnvironmentDocument.h"

namespace kiv {

using namespace Qt::StringLiterals;

DatabaseEnvironmentDocument::DatabaseEnvironmentDocument(const QString &text)
    : source(text.toUtf8())
    , values(source.values)
    , keyLines(source.lineIndexes)
{}

QString DatabaseEnvironmentDocument::escape(const QString &value)
{
    static const QStringList literals = {u"true"_s,  u"(true)"_s,  u"false"_s, u"(false)"_s,
                                         u"empty"_s, u"(empty)"_s, u"null"_s,  u"(null)"_s};
    const bool quotedLike = value.size() >= 2 && ((value.startsWith(u'"') && value.endsWith(u'"')) ||
                                                  (value.startsWith(u'\'') && value.endsWith(u'\'')));
    QString text = quotedLike || literals.contains(value.toLower()) ? u'"' + value + u'"' : value;
    text.replace(u'\\', u"\\\\"_s);
    text.replace(u'"', u"\\\""_s);
    text.replace(u'$', u"\\$"_s);
    return text;
}

QByteArray DatabaseEnvironmentDocument::replacing(const std::map<QString, QString> &changes) const
{
    std::map<int, QString> replaced;
    QStringList appended;
    for (const auto &[key, value] : changes) {
        const QString line = key + u"=\""_s + escape(value) + u'"';
        const auto assigned = keyLines.find(key);
        if (assigned == keyLines.end()) {
            appended.append(line);
            continue;
        }
        if (values.at(key) == ProjectEnvironmentDocument::multilineMarker) {
            throw KIVError(key +
                           u" has a multiline value. Configure it manually; KIV left the file untouched."_s);
        }
        replaced[assigned->second] = line;
    }
    return source.rendered(replaced, appended, true);
}

} // namespace kiv
