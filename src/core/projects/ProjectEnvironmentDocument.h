#pragma once

#include <map>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace kiv {

/// A project's `.env` text read without loss: every line is kept exactly as written, and the
/// assignments found in it are indexed so that a merge can replace single lines or append new
/// ones while every other byte stays as it was. The file belongs to the user, so anything this
/// reader cannot understand for certain (duplicates, unfinished quotes) is refused, never guessed.
struct ProjectEnvironmentDocument
{
    /// The value recorded for a quoted value that continues over further lines.
    static inline const QString multilineMarker = QStringLiteral("<multiline>");

    /// The file's lines without their line ends; empty for an empty file. A carriage return
    /// and line feed, a lone line feed and a lone carriage return each end a line, as the tools
    /// that read `.env` take them.
    QStringList lines;
    /// The line end after each line of `lines`, as written; empty only after a last line that
    /// has none.
    QStringList lineEnds;
    /// The line end most lines have, which new lines get; "\n" when there is none.
    QString lineSeparator = QStringLiteral("\n");
    /// The last line has a line end.
    bool endsWithNewline = false;
    /// For each assigned key, the index in `lines` of the line that assigns it.
    std::map<QString, int> lineIndexes;
    /// For each assigned key, its value as read, or `multilineMarker`.
    std::map<QString, QString> values;

    /// Parses `data` (none reads as an empty file). Throws KIVError for bytes that are not UTF-8,
    /// a key assigned twice, or a quoted value that never closes.
    explicit ProjectEnvironmentDocument(const std::optional<QByteArray> &data);

    /// The whole new file with `changes` (key -> value) applied: an assigned key's line is
    /// replaced, a new key is appended, in ascending key order. Every written value is
    /// double-quoted. Throws KIVError for a value that cannot be written as one safe line, or a
    /// change to a multi-line value. The document itself stays as it is.
    QByteArray merging(const std::map<QString, QString> &changes) const;

    /// The file with the lines of `replaced` (index -> new text) changed and `appended` added,
    /// each new line ended by `lineSeparator`; every other byte stays as it was. With
    /// `endWithNewline`, a last line without a line end gets one.
    QByteArray rendered(const std::map<int, QString> &replaced, const QStringList &appended,
                        bool endWithNewline) const;

    /// Whether `text` holds `quote` not escaped by an odd run of backslashes.
    static bool closesQuote(QStringView text, QChar quote);
};

} // namespace kiv
