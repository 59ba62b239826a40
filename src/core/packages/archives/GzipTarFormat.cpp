#include "core/packages/archives/GzipTarFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv::GzipTarFormat {

namespace {

constexpr int headerSize = 512;
/// Enough compressed input for the first header even of a badly compressed archive; a real one
/// needs a few hundred bytes.
constexpr qsizetype largestPrefix = 65'536;
constexpr int checksumOffset = 148;
constexpr int checksumSize = 8;
constexpr int magicOffset = 257;

/// The first header block of the decompressed stream, or less when the data ends or is not
/// gzip (windowBits 16 + 15 accepts the gzip wrapper only).
QByteArray firstBlock(const QByteArray &compressed)
{
    QByteArray block(headerSize, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return {};
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef *>(block.data());
    stream.avail_out = headerSize;
    int status = Z_OK;
    while (stream.avail_out > 0 && status == Z_OK) {
        status = inflate(&stream, Z_NO_FLUSH);
    }
    const qsizetype produced = headerSize - static_cast<qsizetype>(stream.avail_out);
    inflateEnd(&stream);
    if (status != Z_OK && status != Z_STREAM_END) {
        return {};
    }
    block.truncate(produced);
    return block;
}

/// The header's own checksum field against the sum of its bytes, the field counted as spaces.
bool hasValidChecksum(const QByteArray &header)
{
    unsigned int sum = 0;
    for (int index = 0; index < headerSize; ++index) {
        const bool inField = index >= checksumOffset && index < checksumOffset + checksumSize;
        sum += inField ? unsigned(' ') : static_cast<unsigned char>(header[index]);
    }
    const QByteArray field = header.mid(checksumOffset, checksumSize);
    QByteArray digits;
    for (const char character : field) {
        if (character >= '0' && character <= '7') {
            digits += character;
        } else if (character != ' ' && character != '\0') {
            return false;
        } else if (!digits.isEmpty()) {
            break;
        }
    }
    bool isNumber = false;
    const unsigned int stored = digits.toUInt(&isNumber, 8);
    return isNumber && stored == sum;
}

} // namespace

void require(const QString &path, const QString &refusal, bool acceptsPreUstarHeader)
{
    const FileDescriptor file(
        open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ELOOP) {
            throw KIVError(refusal);
        }
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(refusal);
    }
    const QByteArray prefix = file.readUpTo(largestPrefix, path);
    const QByteArray header = firstBlock(prefix);
    const bool marked = header.mid(magicOffset).startsWith("ustar");
    const bool preUstar = acceptsPreUstarHeader && header.size() == headerSize && header[0] != '\0' &&
                          header.mid(magicOffset, 6) == QByteArray(6, '\0');
    if (header.size() != headerSize || !(marked || preUstar) || !hasValidChecksum(header)) {
        throw KIVError(refusal);
    }
}

} // namespace kiv::GzipTarFormat
