#include "core/externaldb/sitesetup/DatabaseWordPressDocument.h"

#include <algorithm>
#include <map>

#include <QStringDecoder>

#include "core/foundation/KIVError.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

bool isIdentifierStart(QChar character)
{
    return character.isLetter() || character == u'_';
}

bool isIdentifierPart(QChar character)
{
    return character.isLetterOrNumber() || character == u'_';
}

/// PHP's own white space after an open tag.
bool isTagSpace(QChar character)
{
    return character == u' ' || character == u'\t' || character == u'\n' || character == u'\r';
}

/// The length of the PHP open tag at `position`: "<?php" in any case followed by white space or
/// the end, or "<?=". Throws KIVError for any other "<?", which opens PHP or not depending on
/// the short_open_tag setting.
qsizetype openTagLength(const QString &text, qsizetype position)
{
    const QStringView rest = QStringView(text).sliced(position);
    if (rest.startsWith(u"<?php", Qt::CaseInsensitive) && (rest.size() == 5 || isTagSpace(rest[5]))) {
        return 5;
    }
    if (rest.startsWith(u"<?=")) {
        return 3;
    }
    throw KIVError(
        u"This WordPress configuration uses a PHP open tag whose meaning depends on PHP\u2019s settings. "
        u"Configure its database settings manually."_s);
}

bool isOctalDigit(QChar character)
{
    return character >= u'0' && character <= u'7';
}

int hexDigitValue(QChar character)
{
    if (character >= u'0' && character <= u'9') {
        return character.unicode() - u'0';
    }
    const char16_t lower = character.toLower().unicode();
    return lower >= u'a' && lower <= u'f' ? lower - u'a' + 10 : -1;
}

/// Decodes the escape of a double-quoted (or backquoted) string at `index` (its backslash) into
/// `bytes`, as PHP does: PHP strings are bytes, so "\xC3\xA9" is one character. Returns the
/// index after the escape, or -1 for an escape PHP refuses (a bad or too large "\u{...}").
qsizetype appendEscape(const QString &text, qsizetype index, QByteArray &bytes)
{
    static const std::map<char16_t, char> simple = {{u'n', '\n'},  {u't', '\t'},   {u'r', '\r'},
                                                    {u'v', '\v'},  {u'e', '\x1b'}, {u'f', '\f'},
                                                    {u'\\', '\\'}, {u'$', '$'},    {u'"', '"'}};
    const qsizetype size = text.size();
    const QChar next = text[index + 1];
    if (const auto found = simple.find(next.unicode()); found != simple.end()) {
        bytes.append(found->second);
        return index + 2;
    }
    if (isOctalDigit(next)) {
        int value = 0;
        qsizetype end = index + 1;
        while (end < size && end < index + 4 && isOctalDigit(text[end])) {
            value = value * 8 + (text[end].unicode() - u'0');
            ++end;
        }
        bytes.append(static_cast<char>(value & 0xFF));
        return end;
    }
    if (next == u'x' && index + 2 < size && hexDigitValue(text[index + 2]) >= 0) {
        int value = hexDigitValue(text[index + 2]);
        qsizetype end = index + 3;
        if (end < size && hexDigitValue(text[end]) >= 0) {
            value = value * 16 + hexDigitValue(text[end]);
            ++end;
        }
        bytes.append(static_cast<char>(value));
        return end;
    }
    if (next == u'u' && index + 2 < size && text[index + 2] == u'{') {
        const qsizetype closing = text.indexOf(u'}', index + 3);
        if (closing < 0 || closing == index + 3) {
            return -1;
        }
        char32_t codePoint = 0;
        for (qsizetype digit = index + 3; digit < closing; ++digit) {
            const int value = hexDigitValue(text[digit]);
            if (value < 0 || codePoint > 0x10FFFF) {
                return -1;
            }
            codePoint = codePoint * 16 + static_cast<char32_t>(value);
        }
        if (codePoint > 0x10FFFF) {
            return -1;
        }
        bytes.append(QString::fromUcs4(&codePoint, 1).toUtf8());
        return closing + 1;
    }
    // Any other backslash stays, with what follows it.
    bytes.append('\\');
    return index + 1;
}

/// The string literal that starts at `position` with its quote. Single quotes know only \\ and
/// \' ; double quotes and backquotes decode PHP's escapes, and a "$" makes them computed. A value
/// whose bytes are not UTF-8, or that PHP would refuse, counts as computed too.
DatabaseWordPressDocument::Token quotedString(const QString &text, qsizetype position)
{
    const QChar quote = text[position];
    const qsizetype size = text.size();
    DatabaseWordPressDocument::Token token{
        .value = {}, .range = {position, position}, .literal = quote != u'`', .dynamic = quote == u'`'};
    QByteArray bytes;
    qsizetype index = position + 1;
    bool closed = false;
    while (index < size) {
        const QChar current = text[index];
        if (current == quote) {
            closed = true;
            ++index;
            break;
        }
        if (current == u'\\' && index + 1 < size) {
            const QChar next = text[index + 1];
            if (quote == u'\'') {
                bytes.append(next == u'\'' || next == u'\\' ? QString(next).toUtf8() : QByteArray("\\"));
                index += next == u'\'' || next == u'\\' ? 2 : 1;
                continue;
            }
            if (next == quote) {
                bytes.append(QString(next).toUtf8());
                index += 2;
                continue;
            }
            const qsizetype after = appendEscape(text, index, bytes);
            if (after < 0) {
                token.dynamic = true;
                index += 2;
                continue;
            }
            index = after;
            continue;
        }
        if (current == u'$' && quote != u'\'') {
            token.dynamic = true;
        }
        // A pair of surrogates is one character: both halves go in together.
        const qsizetype length = current.isHighSurrogate() && index + 1 < size ? 2 : 1;
        bytes.append(QStringView(text).sliced(index, length).toUtf8());
        index += length;
    }
    if (!closed) {
        throw KIVError(u"The WordPress configuration has an unfinished quoted string."_s);
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    token.value = decoder.decode(bytes);
    if (decoder.hasError()) {
        token.dynamic = true;
    }
    token.range.end = index;
    return token;
}

} // namespace

const std::set<QString> &DatabaseWordPressDocument::keys()
{
    static const std::set<QString> names = {u"DB_NAME"_s, u"DB_USER"_s, u"DB_PASSWORD"_s, u"DB_HOST"_s};
    return names;
}

std::vector<DatabaseWordPressDocument::Token> DatabaseWordPressDocument::tokens(const QString &text)
{
    std::vector<Token> result;
    const qsizetype size = text.size();
    qsizetype position = 0;
    bool inside = false;
    const auto at = [&](qsizetype index, QStringView what) {
        return QStringView(text).mid(index).startsWith(what);
    };
    while (position < size) {
        if (!inside) {
            if (at(position, u"<?")) {
                position += openTagLength(text, position);
                inside = true;
            } else {
                ++position;
            }
            continue;
        }
        const QChar character = text[position];
        if (at(position, u"?>")) {
            position += 2;
            inside = false;
        } else if (at(position, u"#[")) {
            throw KIVError(
                u"This WordPress configuration uses PHP attributes. Configure its database settings "
                u"manually."_s);
        } else if (at(position, u"//") || character == u'#') {
            // As in PHP, a line comment ends at the end of its line or at a closing tag, which
            // leaves PHP: what follows is printed, not run.
            while (position < size && text[position] != u'\n' && text[position] != u'\r' &&
                   !at(position, u"?>")) {
                ++position;
            }
        } else if (at(position, u"/*")) {
            const qsizetype closing = text.indexOf(u"*/"_s, position + 2);
            if (closing < 0) {
                throw KIVError(u"The WordPress configuration has an unfinished comment."_s);
            }
            position = closing + 2;
        } else if (at(position, u"<<<")) {
            throw KIVError(u"This WordPress configuration uses advanced PHP strings. Configure its database "
                           u"settings manually."_s);
        } else if (character.isSpace()) {
            ++position;
        } else if (character == u'\'' || character == u'"' || character == u'`') {
            Token token = quotedString(text, position);
            position = token.range.end;
            result.push_back(std::move(token));
        } else if (isIdentifierStart(character)) {
            qsizetype index = position + 1;
            while (index < size && isIdentifierPart(text[index])) {
                ++index;
            }
            const QString name = text.mid(position, index - position);
            if (name.compare(u"__halt_compiler"_s, Qt::CaseInsensitive) == 0) {
                // PHP reads nothing after it: the rest of the file is data, whatever it looks like.
                break;
            }
            result.push_back(Token{name, {position, index}, false, false});
            position = index;
        } else if (at(position, u"->") || at(position, u"::")) {
            result.push_back(Token{text.mid(position, 2), {position, position + 2}, false, false});
            position += 2;
        } else {
            result.push_back(Token{QString(character), {position, position + 1}, false, false});
            ++position;
        }
    }
    return result;
}

DatabaseWordPressDocument::DatabaseWordPressDocument(QString source)
    : text(std::move(source))
{
    const std::vector<Token> list = tokens(text);
    for (const Token &token : list) {
        if (!token.literal && token.value.toLower() == u"namespace"_s) {
            throw KIVError(
                u"This WordPress configuration uses a PHP namespace. Configure its database settings "
                u"manually."_s);
        }
    }
    const auto is = [&list](std::size_t index, const QString &value) {
        return index < list.size() && !list[index].literal && list[index].value == value;
    };
    for (std::size_t j = 0; j < list.size(); ++j) {
        if (list[j].literal || list[j].value.toLower() != u"define"_s) {
            continue;
        }
        if (j + 3 >= list.size() || !is(j + 1, u"("_s) || !list[j + 2].literal || list[j + 2].dynamic ||
            !keys().contains(list[j + 2].value) || !is(j + 3, u","_s)) {
            continue;
        }
        if (j > 0 && (is(j - 1, u"$"_s) || is(j - 1, u"->"_s) || is(j - 1, u"::"_s) ||
                      (!list[j - 1].literal && list[j - 1].value.toLower() == u"function"_s))) {
            continue;
        }
        const QString key = list[j + 2].value;
        if (j + 6 >= list.size() || !list[j + 4].literal || list[j + 4].dynamic || !is(j + 5, u")"_s) ||
            !is(j + 6, u";"_s)) {
            throw KIVError(key +
                           u" is calculated by PHP. KIV only changes literal WordPress settings; configure "
                           u"this value manually."_s);
        }
        if (values.contains(key)) {
            throw KIVError(u"The WordPress configuration defines "_s + key +
                           u" more than once. Resolve the duplicate before changing its database."_s);
        }
        values[key] = list[j + 4].value;
        ranges[key] = list[j + 4].range;
    }
    if (values.size() != keys().size()) {
        throw KIVError(
            u"WordPress must define DB_NAME, DB_USER, DB_PASSWORD, and DB_HOST with literal strings "
            u"before KIV can update them safely."_s);
    }
}

QByteArray DatabaseWordPressDocument::replacing(const std::map<QString, QString> &changes) const
{
    std::vector<std::pair<QString, Range>> ordered(ranges.begin(), ranges.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &a, const auto &b) { return a.second.start > b.second.start; });
    QString result = text;
    for (const auto &[key, range] : ordered) {
        const auto change = changes.find(key);
        if (change == changes.end()) {
            continue;
        }
        QString literal = change->second;
        literal.replace(u'\\', u"\\\\"_s);
        literal.replace(u'\'', u"\\'"_s);
        result.replace(range.start, range.end - range.start, u'\'' + literal + u'\'');
    }
    return result.toUtf8();
}

} // namespace kiv
