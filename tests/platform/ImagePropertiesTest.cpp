#include <gtest/gtest.h>

#include "platform/images/ImageProperties.h"

namespace kiv {
namespace {

QByteArray little(std::uint32_t value, int count)
{
    QByteArray bytes;
    for (int index = 0; index < count; ++index) {
        bytes += static_cast<char>(value >> (8 * index));
    }
    return bytes;
}

QByteArray big(std::uint32_t value, int count)
{
    QByteArray bytes;
    for (int index = count - 1; index >= 0; --index) {
        bytes += static_cast<char>(value >> (8 * index));
    }
    return bytes;
}

/// A GIF of `frames` 1-pixel-data frames whose logical screen and first frame are `width` x `height`.
QByteArray gif(std::uint16_t width, std::uint16_t height, int frames)
{
    QByteArray bytes = "GIF89a" + little(width, 2) + little(height, 2) + QByteArray("\x80\0\0", 3) +
                       QByteArray(6, '\0');           // a two-colour global table
    bytes += QByteArray("\x21\xF9\x04\0\0\0\0\0", 8); // a graphic control extension
    for (int frame = 0; frame < frames; ++frame) {
        bytes +=
            ',' + little(0, 2) + little(0, 2) + little(width, 2) + little(height, 2) + QByteArray(1, '\0');
        bytes += QByteArray("\x02\x02\x44\x01\0", 5); // code size, one data block, end
    }
    return bytes + ';';
}

QByteArray jpeg(std::uint16_t width, std::uint16_t height)
{
    return QByteArray("\xFF\xD8\xFF\xE0", 4) + big(16, 2) + QByteArray("JFIF\0\1\1\0\0\1\0\1\0\0", 14) +
           QByteArray("\xFF\xC0", 2) + big(17, 2) + '\x08' + big(height, 2) + big(width, 2) +
           QByteArray(12, '\1');
}

QByteArray riff(const QByteArray &chunks)
{
    return "RIFF" + little(4 + chunks.size(), 4) + "WEBP" + chunks;
}

TEST(ImagePropertiesTest, ReadsFramesAndSizeFromHeadersAlone)
{
    const QByteArray lossless = riff("VP8L" + little(5, 4) + '\x2F' + little((99u) | (49u << 14), 4));
    const QByteArray animated =
        riff("VP8X" + little(10, 4) + QByteArray(4, '\x02') + little(299, 3) + little(199, 3) + "ANMF" +
             little(2, 4) + "xx" + "ANMF" + little(2, 4) + "xx");
    const QByteArray avif = big(24, 4) + "ftypavif" + big(0, 4) + "mif1miaf" + big(20, 4) + "ispe" +
                            big(0, 4) + big(640, 4) + big(480, 4);
    struct Case
    {
        const char *name;
        QByteArray bytes;
        std::optional<ImageProperties> expected;
    };
    const std::vector<Case> cases{
        {"gif", gif(3, 2, 1), ImageProperties{1, 3, 2}},
        {"animated gif", gif(4, 4, 3), ImageProperties{3, 4, 4}},
        {"jpeg", jpeg(640, 480), ImageProperties{1, 640, 480}},
        {"lossless webp", lossless, ImageProperties{1, 100, 50}},
        {"animated webp", animated, ImageProperties{2, 300, 200}},
        {"avif", avif, ImageProperties{1, 640, 480}},
        {"pdf", "%PDF-1.7", std::nullopt},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"cut gif", gif(3, 2, 1).left(20), std::nullopt},
    };
    for (const Case &entry : cases) {
        const std::optional<ImageProperties> read = ImageProperties::read(entry.bytes);
        ASSERT_EQ(read.has_value(), entry.expected.has_value()) << entry.name;
        if (read) {
            EXPECT_EQ(read->frames, entry.expected->frames) << entry.name;
            EXPECT_EQ(read->width, entry.expected->width) << entry.name;
            EXPECT_EQ(read->height, entry.expected->height) << entry.name;
        }
    }
}

} // namespace
} // namespace kiv
