#pragma once

#include <optional>
#include <set>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QXmlStreamAttributes>

namespace kiv {

/// What one look at a project's saved IDE breakpoints found: the number of distinct enabled PHP
/// line breakpoints (0 also when reading failed) and one sentence for the user.
struct PhpStormBreakpointSnapshot
{
    qint64 count = 0;
    QString message;

    bool isActive() const { return count > 0; }
    friend bool operator==(const PhpStormBreakpointSnapshot &, const PhpStormBreakpointSnapshot &) = default;
};

/// The event handler for one read of an IDE workspace file: it collects the enabled PHP line
/// breakpoints of the debugger component whose files lie inside the project, and gives up on
/// documents deeper, larger or wordier than a saved workspace ever is.
class BreakpointParser final
{
public:
    /// `project` must already have its symbolic links resolved.
    explicit BreakpointParser(QString project);

    /// Each returns false when the document exceeded a limit and parsing must stop.
    bool startElement(const QString &name, const QXmlStreamAttributes &attributes);
    bool characters(QStringView piece);
    void endElement();

    bool rejected() const { return m_rejected; }
    const std::set<QString> &locations() const { return m_locations; }

private:
    void record();
    std::optional<QString> resolveFile() const;
    qsizetype depth() const { return m_stack.size(); }

    const QString m_project;
    std::set<QString> m_locations;
    bool m_rejected = false;
    QStringList m_stack;
    std::optional<qsizetype> m_componentDepth;
    std::optional<qsizetype> m_breakpointDepth;
    QString m_fileURL;
    QString m_line;
    QString m_text;
    qsizetype m_textBytes = 0;
    qint64 m_nodes = 0;
};

/// Reads the breakpoints that the IDE saved in a project's `.idea/workspace.xml` (read only).
namespace PhpStormBreakpoints {

/// The project's snapshot; never fails: every failure becomes a snapshot with count 0.
PhpStormBreakpointSnapshot inspect(const QString &project);

/// The bytes of the workspace file at `path` (at most one byte past 1 MB). Any program can put
/// something in a project folder, so the file is opened without following a link and without
/// waiting, and judged on the opened descriptor: anything but a regular file of at most 1 MB (a
/// FIFO, a device, a folder) is refused with KIVError "The PhpStorm workspace must be a local
/// file smaller than 1 MB.". Throws the platform's error when it cannot be opened or read.
QByteArray readWorkspace(const QString &path);

/// The snapshot of a workspace file's bytes; throws KIVError for oversized, declared or
/// malformed documents.
PhpStormBreakpointSnapshot parse(const QByteArray &bytes, const QString &project);

} // namespace PhpStormBreakpoints
} // namespace kiv
