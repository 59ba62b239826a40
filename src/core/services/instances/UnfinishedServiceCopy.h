#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// The mark of an instance whose data is still being copied in (a clone, a database copy), of one
/// made for a site that is still being created, or of one being added: a file `unfinished-copy`
/// in its folder, made before the instance is registered and removed once the copy, the site or
/// the registration is complete; empty for a copy, "creation" for a creation, "addition" for an
/// addition. An instance found marked at a launch was cut short by the app's end and is removed
/// with its folder; only an addition that got as far as its registration stays, its mark taken
/// away, and a folder the registry does not list goes whatever its mark. The mark lives beside the instance
/// rather than in `services.json`, so the registry keeps the form the sibling product reads.
namespace UnfinishedServiceCopy {

inline const QString markName = QStringLiteral("unfinished-copy");

/// What the marked instance was made for.
enum class Work
{
    copy,
    creation,
    addition
};

/// Marks the folder, flushed to disk together with the folder entries that lead to it, so that
/// no crash can keep the registration and lose the mark. Throws the platform's error.
void mark(const QString &instanceFolder, Work work = Work::copy);
/// Takes the mark away, flushed likewise; nothing to do when there is none. Throws the
/// platform's error.
void clear(const QString &instanceFolder);
/// True when the folder holds the mark as a regular file (a link of that name is no mark).
bool isMarked(const QString &instanceFolder);
/// What a marked folder's instance was made for; a copy for any mark but a creation's or an
/// addition's (the mark of an older KIV is empty). None when the folder holds no mark.
std::optional<Work> markedWork(const QString &instanceFolder);
/// Deletes a marked folder with everything in it, the mark last, so that a removal cut short is
/// taken up again at the next launch. Links inside are removed, never followed. False when the
/// folder is not a real marked folder or something could not be removed.
bool removeMarkedFolder(const QString &instanceFolder);

} // namespace UnfinishedServiceCopy
} // namespace kiv
