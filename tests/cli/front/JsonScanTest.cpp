#include "runtimerules/JsonScan.h"

#include <string>

#include <gtest/gtest.h>

using namespace kiv::front;

namespace {

struct Scanner
{
    const char *label;
    std::size_t (*spaceRun)(const char *, std::size_t);
    std::size_t (*plainStringRun)(const char *, std::size_t);
};

// The portable vectors run on every processor here too, so the branch ARM64 takes is checked.
const Scanner scanners[] = {
    {"native", &JsonScan::spaceRun, &JsonScan::plainStringRun},
    {"portable", &JsonScan::Portable::spaceRun, &JsonScan::Portable::plainStringRun},
};

/// The bytes a JSON writer keeps as they are, one at a time: printable ASCII but a quote, a
/// backslash, DEL and, when slashes are escaped, '/'.
std::size_t writtenRunByteByByte(const char *position, std::size_t size, bool escapeSlashes)
{
    std::size_t offset = 0;
    while (offset != size) {
        const auto byte = static_cast<unsigned char>(position[offset]);
        if (!JsonScan::isPlainStringByte(position[offset]) || byte == 0x7F ||
            (escapeSlashes && byte == '/')) {
            break;
        }
        ++offset;
    }
    return offset;
}

} // namespace

TEST(JsonScan, StopsWhereTheByteLoopStops)
{
    // Each stop at every place of two blocks, with the buffer ending before, at and after it.
    struct Case
    {
        const char *label;
        char filler;
        std::string stop;
    };
    const Case spaceCases[] = {
        {"token after spaces", ' ', "{"},     {"token after line ends", '\n', "\""},
        {"tab, then a token", ' ', "\t\r x"}, {"control character", ' ', "\x01"},
        {"high byte", '\n', "\xC3"},
    };
    const Case stringCases[] = {
        {"quote", 'a', "\""},
        {"backslash", 'a', "\\"},
        {"unit separator", 'a', "\x1F"},
        {"nul", 'a', std::string(1, '\0')},
        {"line end", '/', "\n"},
        {"DEL and space pass", ' ', "\x7F \""},
        {"lead byte", 'a', "\xC3\xA9"},
        {"continuation byte", ' ', "\x80"},
        {"highest byte", 'a', "\xFF"},
    };
    for (const Scanner &scanner : scanners) {
        SCOPED_TRACE(scanner.label);
        for (const Case &c : spaceCases) {
            SCOPED_TRACE(c.label);
            for (std::size_t offset = 0; offset <= 40; ++offset) {
                const std::string text = std::string(offset, c.filler) + c.stop + std::string(20, 'z');
                for (std::size_t size : {offset, offset + 1, text.size()}) {
                    EXPECT_EQ(scanner.spaceRun(text.data(), size),
                              JsonScan::spaceRunBytes(text.data(), size, 0))
                        << "offset " << offset << ", size " << size;
                }
            }
        }
        for (const Case &c : stringCases) {
            SCOPED_TRACE(c.label);
            for (std::size_t offset = 0; offset <= 40; ++offset) {
                const std::string text = std::string(offset, c.filler) + c.stop + std::string(20, 'z');
                for (std::size_t size : {offset, offset + 1, text.size()}) {
                    EXPECT_EQ(scanner.plainStringRun(text.data(), size),
                              JsonScan::plainStringRunBytes(text.data(), size, 0))
                        << "offset " << offset << ", size " << size;
                }
            }
        }
    }
}

TEST(JsonScan, WriterStopsWhereTheByteCheckStops)
{
    using BlockRun = std::size_t (*)(const char *, bool);
    const std::pair<const char *, BlockRun> scanners[] = {{"native", &JsonScan::writtenBlockRun},
                                                          {"portable", &JsonScan::Portable::writtenBlockRun}};
    // Each byte that is not written as it is, at every place of a block, with '/' kept and escaped.
    const std::string stops[] = {"\"",   "\\",   "/",   std::string(1, '\0'), "\x1F", "\n", "\x7F",
                                 "\x80", "\xC3", "\xFF"};
    for (const auto &[label, blockRun] : scanners) {
        SCOPED_TRACE(label);
        for (const std::string &stop : stops) {
            for (std::size_t offset = 0; offset <= JsonScan::blockSize; ++offset) {
                const std::string text =
                    std::string(offset, 'a') + stop + std::string(JsonScan::blockSize, 'z');
                for (const bool escapeSlashes : {false, true}) {
                    EXPECT_EQ(blockRun(text.data(), escapeSlashes),
                              writtenRunByteByByte(text.data(), JsonScan::blockSize, escapeSlashes))
                        << "stop " << static_cast<int>(static_cast<unsigned char>(stop[0])) << ", offset "
                        << offset << ", slashes escaped " << escapeSlashes;
                }
            }
        }
    }
}
