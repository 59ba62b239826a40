#pragma once

#include <map>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv {

/// A WordPress `wp-config.php` whose four database constants are rewritten in place. Only plain
/// `define('NAME', 'literal');` calls are read and replaced; anything PHP would compute is refused.
struct DatabaseWordPressDocument
{
    struct Range
    {
        qsizetype start = 0;
        qsizetype end = 0; ///< one past the last position
        friend bool operator==(const Range &, const Range &) = default;
    };

    struct Token
    {
        QString value;
        Range range;
        bool literal = false;
        bool dynamic = false;
    };

    QString text;
    std::map<QString, Range> ranges; ///< each constant's value literal, quotes included
    std::map<QString, QString> values;

    static const std::set<QString> &keys();

    /// Throws KIVError for a file whose database constants cannot be changed safely.
    explicit DatabaseWordPressDocument(QString text);

    /// The new file: each constant with a new value gets a single-quoted literal; nothing else changes.
    QByteArray replacing(const std::map<QString, QString> &changes) const;

    /// The PHP tokens of `text`, read as PHP reads them: only "<?php" (in any case, followed by
    /// white space) and "<?=" open PHP, "?>" closes it outside strings and block comments, even
    /// in a line comment; text outside PHP yields none, and nothing after `__halt_compiler` is
    /// read. Quoted strings carry their value as PHP decodes it. Throws KIVError for what PHP
    /// could read in more than one way (short open tags, attributes) and for unfinished comments
    /// and strings.
    static std::vector<Token> tokens(const QString &text);
};

} // namespace kiv
