#include "core/packages/archives/FileInventory.h"

#include <cerrno>
#include <memory>

#include <QFile>
#include <QStringList>

#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"

namespace kiv::FileInventory {

namespace {

class Walk
{
public:
    explicit Walk(const Rules &rules)
        : m_rules(rules)
    {}

    void visit(const QString &folder, const QString &prefix, int depth)
    {
        struct stat status = {};
        if (lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            (m_rules.acceptsFolder && !m_rules.acceptsFolder(status)) || depth > m_rules.deepestLevel) {
            throw KIVError(m_rules.unsafeFolder);
        }
        for (const QString &name : folderEntryNames(folder)) {
            const QString relative = prefix + name;
            if (prefix.isEmpty() && name == m_rules.skippedTopLevelFile) {
                continue;
            }
            if (++m_count > m_rules.largestEntryCount) {
                throw KIVError(m_rules.tooManyEntries);
            }
            const QString path = folder + QLatin1Char('/') + name;
            struct stat entryStatus = {};
            if (lstat(QFile::encodeName(path).constData(), &entryStatus) != 0) {
                throw KIVError(m_rules.unreadableEntry);
            }
            if (S_ISDIR(entryStatus.st_mode)) {
                visit(path, relative + QLatin1Char('/'), depth + 1);
                continue;
            }
            if (m_rules.digestFile) {
                const Rules::StreamedDigest streamed =
                    m_rules.digestFile(path, entryStatus, m_rules.largestTotalBytes - m_bytes);
                Q_ASSERT(streamed.byteCount <= m_rules.largestTotalBytes - m_bytes &&
                         "the digest must keep to the budget");
                m_bytes += streamed.byteCount;
                m_digests[relative] = streamed.hexDigest;
                continue;
            }
            const QByteArray bytes = m_rules.readFile(path, entryStatus, m_rules.largestTotalBytes - m_bytes);
            Q_ASSERT(bytes.size() <= m_rules.largestTotalBytes - m_bytes &&
                     "the reader must keep to the budget");
            m_bytes += bytes.size();
            m_digests[relative] = Sha256::hexDigest(bytes);
        }
    }

    Digests takeDigests() { return std::move(m_digests); }

private:
    const Rules &m_rules;
    int m_count = 0;
    std::int64_t m_bytes = 0;
    Digests m_digests;
};

} // namespace

Digests digests(const QString &folder, const Rules &rules)
{
    Walk walk(rules);
    walk.visit(folder, QString(), 0);
    return walk.takeDigests();
}

} // namespace kiv::FileInventory
