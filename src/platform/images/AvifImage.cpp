#include "platform/images/AvifImage.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kiv::AvifImage {

namespace {

/// One box of the ISO base media file format: its type and where its contents lie.
struct Box
{
    QByteArray type;
    qsizetype contents = 0; ///< offset of the first byte after the header
    qsizetype end = 0;      ///< offset just after the box
};

/// Reads a view of the file's bytes; every read past the end yields nothing.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes)
        : m_bytes(bytes)
    {}

    std::optional<std::uint64_t> number(qsizetype at, int count, qsizetype end) const
    {
        if (at < 0 || count < 1 || at + count > end || end > m_bytes.size()) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (int index = 0; index < count; ++index) {
            value = value << 8 | static_cast<unsigned char>(m_bytes[at + index]);
        }
        return value;
    }

    /// The boxes that lie one after another in [from, end); none when one does not fit.
    std::optional<std::vector<Box>> boxes(qsizetype from, qsizetype end) const
    {
        std::vector<Box> found;
        for (qsizetype at = from; at < end;) {
            const std::optional<std::uint64_t> size32 = number(at, 4, end);
            if (!size32 || at + 8 > end) {
                return std::nullopt;
            }
            std::uint64_t size = *size32;
            qsizetype header = 8;
            if (size == 1) {
                const std::optional<std::uint64_t> large = number(at + 8, 8, end);
                if (!large) {
                    return std::nullopt;
                }
                size = *large;
                header = 16;
            } else if (size == 0) {
                size = static_cast<std::uint64_t>(end - at); // to the end of the container
            }
            if (size < static_cast<std::uint64_t>(header) || size > static_cast<std::uint64_t>(end - at)) {
                return std::nullopt;
            }
            const qsizetype boxEnd = at + static_cast<qsizetype>(size);
            found.push_back(Box{m_bytes.mid(at + 4, 4), at + header, boxEnd});
            at = boxEnd;
        }
        return found;
    }

    /// The children of a box, skipping the version and flags of a full box first.
    std::optional<std::vector<Box>> children(const Box &box, bool isFullBox = false) const
    {
        return boxes(box.contents + (isFullBox ? 4 : 0), box.end);
    }

private:
    const QByteArray &m_bytes;
};

std::optional<Box> first(const std::optional<std::vector<Box>> &boxes, const char *type)
{
    if (!boxes) {
        return std::nullopt;
    }
    const auto found =
        std::find_if(boxes->begin(), boxes->end(), [type](const Box &box) { return box.type == type; });
    return found == boxes->end() ? std::nullopt : std::optional(*found);
}

struct Size
{
    std::int64_t width = 0;
    std::int64_t height = 0;
};

/// The primary item's size: "pitm" names it, "ipma" lists the properties associated with each
/// item, by their 1-based place in "ipco".
std::optional<Size> primaryItemSize(const Reader &reader, const Box &meta)
{
    const std::optional<std::vector<Box>> inMeta = reader.children(meta, true);
    const std::optional<Box> pitm = first(inMeta, "pitm");
    const std::optional<Box> iprp = first(inMeta, "iprp");
    if (!pitm || !iprp) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> pitmVersion = reader.number(pitm->contents, 1, pitm->end);
    const std::optional<std::uint64_t> primary =
        pitmVersion ? reader.number(pitm->contents + 4, *pitmVersion == 0 ? 2 : 4, pitm->end) : std::nullopt;
    const std::optional<std::vector<Box>> inProperties = reader.children(*iprp);
    const std::optional<Box> ipco = first(inProperties, "ipco");
    const std::optional<Box> ipma = first(inProperties, "ipma");
    if (!primary || !ipco || !ipma) {
        return std::nullopt;
    }
    const std::optional<std::vector<Box>> properties = reader.children(*ipco);
    const std::optional<std::uint64_t> versionAndFlags = reader.number(ipma->contents, 4, ipma->end);
    const std::optional<std::uint64_t> entries = reader.number(ipma->contents + 4, 4, ipma->end);
    if (!properties || !versionAndFlags || !entries) {
        return std::nullopt;
    }
    const int idLength = (*versionAndFlags >> 24) == 0 ? 2 : 4;
    const int indexLength = (*versionAndFlags & 1) ? 2 : 1;
    qsizetype at = ipma->contents + 8;
    for (std::uint64_t entry = 0; entry < *entries; ++entry) {
        const std::optional<std::uint64_t> item = reader.number(at, idLength, ipma->end);
        const std::optional<std::uint64_t> count = reader.number(at + idLength, 1, ipma->end);
        if (!item || !count) {
            return std::nullopt;
        }
        at += idLength + 1;
        for (std::uint64_t association = 0; association < *count; ++association, at += indexLength) {
            const std::optional<std::uint64_t> value = reader.number(at, indexLength, ipma->end);
            if (!value) {
                return std::nullopt;
            }
            // The top bit marks an essential property; the rest is the index.
            const std::uint64_t index = *value & (indexLength == 2 ? 0x7FFF : 0x7F);
            if (*item != *primary || index < 1 || index > properties->size()) {
                continue;
            }
            const Box &property = (*properties)[index - 1];
            if (property.type == "ispe") {
                const std::optional<std::uint64_t> width =
                    reader.number(property.contents + 4, 4, property.end);
                const std::optional<std::uint64_t> height =
                    reader.number(property.contents + 8, 4, property.end);
                if (!width || !height) {
                    return std::nullopt;
                }
                return Size{static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height)};
            }
        }
    }
    return std::nullopt;
}

/// One track of an image sequence: the size of its sample entries and its number of samples.
struct Track
{
    Size size;
    std::int64_t frames = 0;
};

std::optional<Track> trackOf(const Reader &reader, const Box &trak)
{
    const std::optional<Box> mdia = first(reader.children(trak), "mdia");
    const std::optional<Box> minf = mdia ? first(reader.children(*mdia), "minf") : std::nullopt;
    const std::optional<Box> stbl = minf ? first(reader.children(*minf), "stbl") : std::nullopt;
    if (!stbl) {
        return std::nullopt;
    }
    const std::optional<std::vector<Box>> tables = reader.children(*stbl);
    const std::optional<Box> stsd = first(tables, "stsd");
    const std::optional<Box> stsz = first(tables, "stsz");
    if (!stsd || !stsz) {
        return std::nullopt;
    }
    Track track;
    // A full box with an entry count, then visual sample entries: 8 bytes of header, 8 of
    // reserved fields and reference, 16 of predefined fields, then width and height.
    const std::optional<std::vector<Box>> entries = reader.boxes(stsd->contents + 8, stsd->end);
    if (!entries) {
        return std::nullopt;
    }
    for (const Box &entry : *entries) {
        const std::optional<std::uint64_t> width = reader.number(entry.contents + 24, 2, entry.end);
        const std::optional<std::uint64_t> height = reader.number(entry.contents + 26, 2, entry.end);
        if (!width || !height) {
            return std::nullopt;
        }
        track.size.width = std::max(track.size.width, static_cast<std::int64_t>(*width));
        track.size.height = std::max(track.size.height, static_cast<std::int64_t>(*height));
    }
    const std::optional<std::uint64_t> samples = reader.number(stsz->contents + 8, 4, stsz->end);
    if (!samples) {
        return std::nullopt;
    }
    track.frames = static_cast<std::int64_t>(*samples);
    return track;
}

} // namespace

std::optional<ImageProperties> read(const QByteArray &bytes)
{
    const Reader reader(bytes);
    const std::optional<std::vector<Box>> top = reader.boxes(0, bytes.size());
    if (!top) {
        return std::nullopt;
    }
    ImageProperties image;
    if (const std::optional<Box> meta = first(top, "meta")) {
        const std::optional<Size> size = primaryItemSize(reader, *meta);
        if (!size) {
            return std::nullopt;
        }
        image = ImageProperties{1, size->width, size->height};
    }
    // An image sequence: its tracks decode frame after frame, each at its own size.
    if (const std::optional<Box> moov = first(top, "moov")) {
        const std::optional<std::vector<Box>> inMovie = reader.children(*moov);
        if (!inMovie) {
            return std::nullopt;
        }
        for (const Box &box : *inMovie) {
            if (box.type != "trak") {
                continue;
            }
            const std::optional<Track> track = trackOf(reader, box);
            if (!track) {
                return std::nullopt;
            }
            image.frames = std::max(image.frames, track->frames);
            image.width = std::max(image.width, track->size.width);
            image.height = std::max(image.height, track->size.height);
        }
    }
    if (image.frames < 1) {
        return std::nullopt;
    }
    return image;
}

} // namespace kiv::AvifImage
