#include "platform/images/ImageProperties.h"

#include <algorithm>

#include "platform/images/AvifImage.h"

namespace kiv {

namespace {

std::uint32_t bigEndian32(const QByteArray &bytes, qsizetype at)
{
    const auto byte = [&bytes](qsizetype index) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]));
    };
    return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
}

std::uint32_t bigEndian16(const QByteArray &bytes, qsizetype at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8 |
           static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t littleEndian(const QByteArray &bytes, qsizetype at, int count)
{
    std::uint32_t value = 0;
    for (int index = count - 1; index >= 0; --index) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
    }
    return value;
}

std::optional<ImageProperties> png(const QByteArray &bytes)
{
    // Signature, then IHDR first; an acTL chunk before the image data makes it animated.
    if (bytes.size() < 33 || bytes.mid(12, 4) != "IHDR") {
        return std::nullopt;
    }
    ImageProperties image{1, bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
    for (qsizetype at = 8; at + 8 <= bytes.size();) {
        const qsizetype length = bigEndian32(bytes, at);
        const QByteArray type = bytes.mid(at + 4, 4);
        if (type == "acTL" && at + 12 <= bytes.size()) {
            image.frames = bigEndian32(bytes, at + 8);
        }
        if (type == "IDAT" || type == "IEND" || length > bytes.size()) {
            break;
        }
        at += 12 + length;
    }
    return image;
}

std::optional<ImageProperties> gif(const QByteArray &bytes)
{
    if (bytes.size() < 13) {
        return std::nullopt;
    }
    const auto skipSubBlocks = [&bytes](qsizetype at) -> qsizetype {
        while (at < bytes.size()) {
            const int size = static_cast<unsigned char>(bytes[at]);
            at += 1 + size;
            if (size == 0) {
                return at;
            }
        }
        return -1;
    };
    // A decoder draws every frame onto the logical screen, so the screen is the size that counts,
    // as is any frame that reaches beyond it.
    ImageProperties image{0, littleEndian(bytes, 6, 2), littleEndian(bytes, 8, 2)};
    qsizetype at = 13;
    const int flags = static_cast<unsigned char>(bytes[10]);
    if (flags & 0x80) {
        at += 3 * (1 << ((flags & 0x07) + 1));
    }
    while (at >= 0 && at < bytes.size()) {
        const char block = bytes[at];
        if (block == 0x3B) { // trailer
            break;
        }
        if (block == 0x21 && at + 1 < bytes.size()) { // extension
            at = skipSubBlocks(at + 2);
        } else if (block == 0x2C && at + 10 <= bytes.size()) { // image descriptor
            image.width = std::max<std::int64_t>(image.width, littleEndian(bytes, at + 1, 2) +
                                                                  littleEndian(bytes, at + 5, 2));
            image.height = std::max<std::int64_t>(image.height, littleEndian(bytes, at + 3, 2) +
                                                                    littleEndian(bytes, at + 7, 2));
            ++image.frames;
            const int local = static_cast<unsigned char>(bytes[at + 9]);
            at += 10;
            if (local & 0x80) {
                at += 3 * (1 << ((local & 0x07) + 1));
            }
            at = skipSubBlocks(at + 1); // LZW minimum code size, then the data
        } else {
            return std::nullopt;
        }
    }
    if (image.frames == 0) {
        return std::nullopt;
    }
    return image;
}

std::optional<ImageProperties> jpeg(const QByteArray &bytes)
{
    for (qsizetype at = 2; at + 9 < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) {
            return std::nullopt;
        }
        const int marker = static_cast<unsigned char>(bytes[at + 1]);
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            return ImageProperties{1, bigEndian16(bytes, at + 7), bigEndian16(bytes, at + 5)};
        }
        at += 2 + bigEndian16(bytes, at + 2);
    }
    return std::nullopt;
}

std::optional<ImageProperties> webp(const QByteArray &bytes)
{
    const QByteArray chunk = bytes.mid(12, 4);
    if (bytes.size() >= 25 && chunk == "VP8L" && static_cast<unsigned char>(bytes[20]) == 0x2F) {
        const std::uint32_t bits = littleEndian(bytes, 21, 4);
        return ImageProperties{1, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (bytes.size() < 30) {
        return std::nullopt;
    }
    if (chunk == "VP8 " && bytes.mid(23, 3) == "\x9D\x01\x2A") {
        return ImageProperties{1, littleEndian(bytes, 26, 2) & 0x3FFF, littleEndian(bytes, 28, 2) & 0x3FFF};
    }
    if (chunk == "VP8X") {
        ImageProperties image{0, littleEndian(bytes, 24, 3) + 1, littleEndian(bytes, 27, 3) + 1};
        for (qsizetype at = 12; at + 8 <= bytes.size();) {
            const qsizetype length = littleEndian(bytes, at + 4, 4);
            if (bytes.mid(at, 4) == "ANMF") {
                ++image.frames;
            }
            at += 8 + length + (length & 1);
        }
        image.frames = std::max<std::int64_t>(image.frames, 1);
        return image;
    }
    return std::nullopt;
}

} // namespace

std::optional<ImageProperties> ImageProperties::read(const QByteArray &bytes)
{
    if (bytes.startsWith("\x89PNG\r\n\x1A\n")) {
        return png(bytes);
    }
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) {
        return gif(bytes);
    }
    if (bytes.startsWith("\xFF\xD8\xFF")) {
        return jpeg(bytes);
    }
    if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") {
        return webp(bytes);
    }
    if (bytes.size() >= 12 && bytes.mid(4, 4) == "ftyp" &&
        (bytes.mid(8, 4) == "avif" || bytes.mid(8, 4) == "avis")) {
        return AvifImage::read(bytes);
    }
    return std::nullopt;
}

} // namespace kiv
