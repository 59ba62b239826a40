#include "cli/front/TerminalText.h"

#include <cstddef>

namespace kiv::front {

namespace {

/// The control (Cc) and format (Cf) characters of Unicode, as closed ranges.
constexpr struct
{
    char32_t first;
    char32_t last;
} hiddenCharacters[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isHidden(char32_t character)
{
    if (character == U'\n' || character == U'\t') {
        return false; // they only move to the next line or column
    }
    for (const auto &range : hiddenCharacters) {
        if (character >= range.first && character <= range.last) {
            return true;
        }
    }
    return false;
}

/// The length of the well-formed UTF-8 sequence at `index` and its character, or 0.
std::size_t decode(std::string_view text, std::size_t index, char32_t &character)
{
    const auto byteAt = [&](std::size_t offset) -> unsigned {
        return index + offset < text.size() ? static_cast<unsigned char>(text[index + offset]) : 0u;
    };
    const unsigned lead = byteAt(0);
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned secondLow = 0x80;
    unsigned secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        character = lead & 0x0F;
        secondLow = lead == 0xE0 ? 0xA0 : 0x80;
        secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        character = lead & 0x07;
        secondLow = lead == 0xF0 ? 0x90 : 0x80;
        secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        const unsigned next = byteAt(offset);
        if (next < (offset == 1 ? secondLow : 0x80) || next > (offset == 1 ? secondHigh : 0xBF)) {
            return 0;
        }
        character = (character << 6) | (next & 0x3F);
    }
    return length;
}

} // namespace

namespace TerminalText {

std::string printable(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        char32_t character = 0;
        const std::size_t length = decode(text, index, character);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++index;
        } else if (isHidden(character)) {
            result += ' ';
            index += length;
        } else {
            result.append(text.substr(index, length));
            index += length;
        }
    }
    return result;
}

} // namespace TerminalText
} // namespace kiv::front
