#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::front {

/// The two runs a JSON reader spends its time in, measured sixteen bytes at a time: a registry of
/// thousands of pretty-printed sites is mostly indentation and string text.
namespace JsonScan {

inline bool isSpace(char character)
{
    return character == ' ' || character == '\n' || character == '\r' || character == '\t';
}

/// Whether a string holds the byte as it is: everything but a quote, a backslash and a control
/// character.
inline bool isPlainStringByte(char character)
{
    return character != '"' && character != '\\' && static_cast<unsigned char>(character) >= 0x20;
}

/// How many of the `size` bytes at `position` are white space, from the first.
inline std::size_t spaceRun(const char *position, std::size_t size)
{
    std::size_t offset = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    for (; size - offset >= 16; offset += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(position + offset));
        // Indentation is spaces and line ends; a tab or a carriage return sends the block to the
        // byte loop below.
        const __m128i common = _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, newline));
        const auto others = static_cast<std::uint32_t>(~_mm_movemask_epi8(common)) & 0xFFFFu;
        if (others == 0) {
            continue;
        }
        const std::size_t stop = offset + static_cast<std::size_t>(std::countr_zero(others));
        if (!isSpace(position[stop])) {
            return stop;
        }
        offset = stop;
        break;
    }
#endif
    while (offset != size && isSpace(position[offset])) {
        ++offset;
    }
    return offset;
}

/// How many of the `size` bytes at `position` a string holds as they are, from the first.
inline std::size_t plainStringRun(const char *position, std::size_t size)
{
    std::size_t offset = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i highestControl = _mm_set1_epi8(0x1F);
    for (; size - offset >= 16; offset += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(position + offset));
        // Unsigned bytes below 0x20 are those the unsigned minimum with 0x1F leaves unchanged.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, highestControl), bytes);
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(stops));
        if (mask != 0) {
            return offset + static_cast<std::size_t>(std::countr_zero(mask));
        }
    }
#endif
    while (offset != size && isPlainStringByte(position[offset])) {
        ++offset;
    }
    return offset;
}

} // namespace JsonScan

} // namespace kiv::front
