#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::front {

/// The two runs a JSON reader spends its time in, and the one a writer spends its time in,
/// measured sixteen bytes at a time: a registry of thousands of pretty-printed sites is mostly
/// indentation and string text. x86-64 uses SSE2
/// directly, which costs fewer instructions there than the compiler's portable vectors; other
/// processors (ARM64) use the portable vectors.
namespace JsonScan {

constexpr std::size_t blockSize = 16;

inline bool isSpace(char character)
{
    return character == ' ' || character == '\n' || character == '\r' || character == '\t';
}

/// Whether a string holds the byte as it is, unchecked: printable ASCII but a quote and a
/// backslash. A byte of a multibyte character stops the run too, to have its sequence checked.
inline bool isPlainStringByte(char character)
{
    const auto byte = static_cast<unsigned char>(character);
    return character != '"' && character != '\\' && byte >= 0x20 && byte < 0x80;
}

/// From `offset` on, the bytes one at a time: the end of a buffer, and the rare white space
/// other than spaces and line ends.
inline std::size_t spaceRunBytes(const char *position, std::size_t size, std::size_t offset)
{
    while (offset != size && isSpace(position[offset])) {
        ++offset;
    }
    return offset;
}

inline std::size_t plainStringRunBytes(const char *position, std::size_t size, std::size_t offset)
{
    while (offset != size && isPlainStringByte(position[offset])) {
        ++offset;
    }
    return offset;
}

/// The compiler's vectors, for every processor.
namespace Portable {

using Block = unsigned char __attribute__((vector_size(blockSize)));
using Halves = std::uint64_t __attribute__((vector_size(blockSize)));

inline Block load(const char *position)
{
    Block block;
    std::memcpy(&block, position, sizeof block);
    return block;
}

/// The index of the first lane a comparison marked, or blockSize for none.
template <typename Lanes> std::size_t firstMarked(Lanes lanes)
{
    const auto halves = reinterpret_cast<Halves>(lanes);
    if (halves[0] != 0) {
        return static_cast<std::size_t>(std::countr_zero(halves[0]) / 8);
    }
    if (halves[1] != 0) {
        return 8 + static_cast<std::size_t>(std::countr_zero(halves[1]) / 8);
    }
    return blockSize;
}

inline std::size_t spaceRun(const char *position, std::size_t size)
{
    std::size_t offset = 0;
    for (; size - offset >= blockSize; offset += blockSize) {
        const Block bytes = load(position + offset);
        const std::size_t stop = firstMarked((bytes != ' ') & (bytes != '\n'));
        if (stop != blockSize) {
            offset += stop;
            if (!isSpace(position[offset])) {
                return offset;
            }
            break;
        }
    }
    return spaceRunBytes(position, size, offset);
}

inline std::size_t plainStringRun(const char *position, std::size_t size)
{
    std::size_t offset = 0;
    for (; size - offset >= blockSize; offset += blockSize) {
        const Block bytes = load(position + offset);
        const std::size_t stop =
            firstMarked((bytes == '"') | (bytes == '\\') | (bytes < 0x20) | (bytes >= 0x80));
        if (stop != blockSize) {
            return offset + stop;
        }
    }
    return plainStringRunBytes(position, size, offset);
}

inline std::size_t writtenBlockRun(const char *position, bool escapeSlashes)
{
    // With slashes kept, the '/' lanes compare against a quote a second time and mark nothing new.
    const unsigned char slash = escapeSlashes ? '/' : '"';
    const Block bytes = load(position);
    return firstMarked((bytes == '"') | (bytes == '\\') | (bytes == slash) | (bytes < 0x20) |
                       (bytes >= 0x7F));
}

} // namespace Portable

#if defined(__SSE2__)
namespace Sse2 {

inline std::size_t spaceRun(const char *position, std::size_t size)
{
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    std::size_t offset = 0;
    for (; size - offset >= blockSize; offset += blockSize) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(position + offset));
        // Indentation is spaces and line ends; a tab or a carriage return sends the rest of the
        // run to the byte loop.
        const __m128i common = _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, newline));
        const auto others = static_cast<std::uint32_t>(~_mm_movemask_epi8(common)) & 0xFFFFu;
        if (others != 0) {
            offset += static_cast<std::size_t>(std::countr_zero(others));
            if (!isSpace(position[offset])) {
                return offset;
            }
            break;
        }
    }
    return spaceRunBytes(position, size, offset);
}

inline std::size_t plainStringRun(const char *position, std::size_t size)
{
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i highestControl = _mm_set1_epi8(0x1F);
    std::size_t offset = 0;
    for (; size - offset >= blockSize; offset += blockSize) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(position + offset));
        // Unsigned bytes below 0x20 are those the unsigned minimum with 0x1F leaves unchanged.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, highestControl), bytes);
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        // The sign bits are the bytes of multibyte characters.
        const auto marks = static_cast<std::uint32_t>(_mm_movemask_epi8(stops) | _mm_movemask_epi8(bytes));
        if (marks != 0) {
            return offset + static_cast<std::size_t>(std::countr_zero(marks));
        }
    }
    return plainStringRunBytes(position, size, offset);
}

inline std::size_t writtenBlockRun(const char *position, bool escapeSlashes)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(position));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i quoting =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    const __m128i slashOrDel = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(escapeSlashes ? '/' : '"')),
                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
    const __m128i stops = _mm_or_si128(_mm_or_si128(quoting, slashOrDel), control);
    // The sign bits are the bytes of multibyte characters; bit 16 stands for the block's end.
    const auto marks =
        static_cast<std::uint32_t>(_mm_movemask_epi8(stops) | _mm_movemask_epi8(bytes)) | 0x10000u;
    return static_cast<std::size_t>(std::countr_zero(marks));
}

} // namespace Sse2
namespace Native = Sse2;
#else
namespace Native = Portable;
#endif

/// How many of the `size` bytes at `position` are white space, from the first.
inline std::size_t spaceRun(const char *position, std::size_t size)
{
    return Native::spaceRun(position, size);
}

/// How many of the `size` bytes at `position` a string holds as they are (ASCII), from the first.
inline std::size_t plainStringRun(const char *position, std::size_t size)
{
    return Native::plainStringRun(position, size);
}

/// How many of the sixteen bytes at `position` a JSON writer keeps as they are, from the first.
inline std::size_t writtenBlockRun(const char *position, bool escapeSlashes)
{
    return Native::writtenBlockRun(position, escapeSlashes);
}

} // namespace JsonScan

} // namespace kiv::front
