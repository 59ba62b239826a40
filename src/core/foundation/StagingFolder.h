#pragma once

#include <QString>
#include <QUuid>

namespace kiv {

/// A private folder in which something is built completely before it is put in place in one
/// step: `<parent>/<prefix><UUID>` (upper-case UUID), mode 0700, parents not created. It is
/// removed with everything in it when the object goes away, on every way out, unless `release()`
/// was called after its content was moved into place. Folders inside that their owner cannot
/// write or search are opened up first; what still cannot be removed is reported as a warning.
class StagingFolder
{
public:
    /// Throws the platform's error when the folder cannot be created.
    StagingFolder(const QString &parent, const QString &prefix);
    /// The folder named by `id`, for a caller that records its path before it exists.
    StagingFolder(const QString &parent, const QString &prefix, const QUuid &id);
    ~StagingFolder();
    StagingFolder(StagingFolder &&other) noexcept;
    StagingFolder &operator=(StagingFolder &&other) noexcept;
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    const QString &path() const { return m_path; }
    QString filePath(const QString &relative) const;

    /// Keeps the folder: call it once the content has been renamed away or the folder itself
    /// has become the result.
    void release();

private:
    void remove() noexcept;
    QString m_path;
};

} // namespace kiv
