#include "core/packages/archives/libarchive/LibarchiveTarReading.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <new>

#include <QFile>

namespace kiv {

namespace {

constexpr std::size_t blockSize = 64 * 1024;

/// Names are read as UTF-8 whatever the process's locale is: the library converts pax names
/// (always UTF-8) to the current thread's character set, and a name the C locale cannot hold
/// would otherwise come back empty. Only this thread's locale changes, and only for one call.
class UTF8Locale
{
public:
    UTF8Locale()
    {
        static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(nullptr));
        if (utf8 != locale_t(nullptr)) {
            m_previous = uselocale(utf8);
        }
    }
    ~UTF8Locale()
    {
        if (m_previous != locale_t(nullptr)) {
            uselocale(m_previous);
        }
    }
    UTF8Locale(const UTF8Locale &) = delete;
    UTF8Locale &operator=(const UTF8Locale &) = delete;

private:
    locale_t m_previous = locale_t(nullptr);
};

char typeOf(archive_entry *entry)
{
    if (archive_entry_hardlink(entry) != nullptr) {
        return 'h';
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return '-';
    case AE_IFDIR:
        return 'd';
    case AE_IFLNK:
        return 'l';
    case AE_IFCHR:
        return 'c';
    case AE_IFBLK:
        return 'b';
    case AE_IFIFO:
        return 'p';
    case AE_IFSOCK:
        return 's';
    default:
        return '?';
    }
}

QByteArray textOf(const char *text)
{
    return text != nullptr ? QByteArray(text) : QByteArray();
}

/// One archive open in libarchive with its filter and format fixed.
class LibarchiveArchive final : public TarReading::Archive
{
public:
    LibarchiveArchive()
        : m_archive(archive_read_new())
    {
        if (m_archive == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~LibarchiveArchive() override { archive_read_free(m_archive); }
    LibarchiveArchive(const LibarchiveArchive &) = delete;
    LibarchiveArchive &operator=(const LibarchiveArchive &) = delete;

    bool open(const QString &path, TarCompression compression)
    {
        const UTF8Locale locale;
        // Appending the filter and setting the format turn off all detection.
        const int filter = compression == TarCompression::xz      ? ARCHIVE_FILTER_XZ
                           : compression == TarCompression::bzip2 ? ARCHIVE_FILTER_BZIP2
                                                                  : ARCHIVE_FILTER_GZIP;
        return archive_read_append_filter(m_archive, filter) == ARCHIVE_OK &&
               archive_read_set_format(m_archive, ARCHIVE_FORMAT_TAR) == ARCHIVE_OK &&
               archive_read_open_filename(m_archive, QFile::encodeName(path).constData(), blockSize) ==
                   ARCHIVE_OK;
    }

    Step next(TarReading::Entry &result) override
    {
        const UTF8Locale locale;
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(m_archive, &entry);
        if (status == ARCHIVE_EOF) {
            return Step::end;
        }
        // A warning (a name the locale could not convert, a pax record ignored) still gives a
        // whole entry, which the caller judges like any other.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return Step::failed;
        }
        result = {};
        result.path = textOf(archive_entry_pathname(entry));
        result.type = typeOf(entry);
        result.permissions = archive_entry_perm(entry) & 07777;
        result.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        result.linkTarget = result.type == 'h'   ? textOf(archive_entry_hardlink(entry))
                            : result.type == 'l' ? textOf(archive_entry_symlink(entry))
                                                 : QByteArray();
        result.linkCount = archive_entry_nlink(entry);
        result.userId = archive_entry_uid(entry);
        result.groupId = archive_entry_gid(entry);
        result.modified = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
        return Step::entry;
    }

    bool readData(const TarReading::DataSink &sink) override
    {
        const UTF8Locale locale;
        for (;;) {
            const void *block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(m_archive, &block, &size, &offset);
            if (status == ARCHIVE_EOF) {
                return true;
            }
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                return false;
            }
            if (size > 0) {
                sink(offset, static_cast<const char *>(block), size);
            }
        }
    }

private:
    archive *m_archive = nullptr;
};

} // namespace

std::unique_ptr<TarReading::Archive> LibarchiveTarReading::open(const QString &path,
                                                                TarCompression compression) const
{
    auto archive = std::make_unique<LibarchiveArchive>();
    if (!archive->open(path, compression)) {
        return nullptr;
    }
    return archive;
}

} // namespace kiv
