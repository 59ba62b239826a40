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

/// A GIF of `frames` 1-pixel-data frames of `width` x `height` at (`left`, 0) on a logical
/// screen of `screenWidth` x `screenHeight` (the frames' size when none).
QByteArray gif(std::uint16_t width, std::uint16_t height, int frames, std::uint16_t screenWidth = 0,
               std::uint16_t screenHeight = 0, std::uint16_t left = 0)
{
    QByteArray bytes = "GIF89a" + little(screenWidth ? screenWidth : width, 2) +
                       little(screenHeight ? screenHeight : height, 2) + QByteArray("\x80\0\0", 3) +
                       QByteArray(6, '\0');           // a two-colour global table
    bytes += QByteArray("\x21\xF9\x04\0\0\0\0\0", 8); // a graphic control extension
    for (int frame = 0; frame < frames; ++frame) {
        bytes +=
            ',' + little(left, 2) + little(0, 2) + little(width, 2) + little(height, 2) + QByteArray(1, '\0');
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

QByteArray box(const char *type, const QByteArray &contents)
{
    return big(8 + contents.size(), 4) + type + contents;
}

QByteArray fullBox(const char *type, std::uint32_t versionAndFlags, const QByteArray &contents)
{
    return box(type, big(versionAndFlags, 4) + contents);
}

QByteArray ispe(std::uint32_t width, std::uint32_t height)
{
    return fullBox("ispe", 0, big(width, 4) + big(height, 4));
}

/// An AVIF whose primary item is item 1; `associations` pairs an item with the 1-based place of
/// a property in `properties`. `rest` follows the meta box (an image sequence's movie).
QByteArray avif(const char *brand, const QByteArray &properties,
                const std::vector<std::pair<int, int>> &associations, const QByteArray &rest = {})
{
    QByteArray map = big(static_cast<std::uint32_t>(associations.size()), 4);
    for (const auto &[item, property] : associations) {
        map += big(item, 2) + '\x01' + static_cast<char>(0x80 | property);
    }
    const QByteArray meta = fullBox("meta", 0,
                                    fullBox("hdlr", 0, big(0, 4) + "pict" + QByteArray(13, '\0')) +
                                        fullBox("pitm", 0, big(1, 2)) +
                                        box("iprp", box("ipco", properties) + fullBox("ipma", 0, map)));
    return box("ftyp", QByteArray(brand) + big(0, 4) + "mif1miaf") + box("free", ispe(1, 1)) + meta + rest;
}

/// The movie of an image sequence: one track of `frames` samples of `width` x `height`.
QByteArray movie(std::uint16_t width, std::uint16_t height, std::uint32_t frames)
{
    const QByteArray entry = box("av01", QByteArray(6, '\0') + big(1, 2) + QByteArray(16, '\0') +
                                             big(width, 2) + big(height, 2) + QByteArray(50, '\0'));
    const QByteArray table =
        fullBox("stsd", 0, big(1, 4) + entry) + fullBox("stsz", 0, big(0, 4) + big(frames, 4));
    return box("moov", box("trak", box("mdia", box("minf", box("stbl", table)))));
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
    const QByteArray still = avif("avif", ispe(640, 480), {{1, 1}});
    // A thumbnail's small extents come first; the primary item is the one decoded.
    const QByteArray bomb = avif("avif", ispe(1, 1) + ispe(60'000, 60'000), {{2, 1}, {1, 2}});
    const QByteArray sequence = avif("avis", ispe(64, 64), {{1, 1}}, movie(64, 48, 1'000));
    const QByteArray largerFrames = avif("avis", ispe(64, 64), {{1, 1}}, movie(4'000, 100, 2));
    struct Case
    {
        const char *name;
        QByteArray bytes;
        std::optional<ImageProperties> expected;
    };
    const std::vector<Case> cases{
        {"gif", gif(3, 2, 1), ImageProperties{1, 3, 2}},
        {"animated gif", gif(4, 4, 3), ImageProperties{3, 4, 4}},
        {"gif drawn on a larger screen", gif(1, 1, 1, 60'000, 60'000), ImageProperties{1, 60'000, 60'000}},
        {"gif frame beyond its screen", gif(10, 10, 2, 10, 10, 5), ImageProperties{2, 15, 10}},
        {"jpeg", jpeg(640, 480), ImageProperties{1, 640, 480}},
        {"lossless webp", lossless, ImageProperties{1, 100, 50}},
        {"animated webp", animated, ImageProperties{2, 300, 200}},
        {"avif", still, ImageProperties{1, 640, 480}},
        {"avif sized by its primary item", bomb, ImageProperties{1, 60'000, 60'000}},
        {"avif sequence", sequence, ImageProperties{1'000, 64, 64}},
        {"avif sequence with larger frames", largerFrames, ImageProperties{2, 4'000, 100}},
        {"avif without the primary item's extents", avif("avif", ispe(640, 480), {{2, 1}}), std::nullopt},
        {"cut avif", still.chopped(3), std::nullopt},
        {"bare extents", box("ftyp", "avif" + big(0, 4) + "mif1") + ispe(640, 480), std::nullopt},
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
