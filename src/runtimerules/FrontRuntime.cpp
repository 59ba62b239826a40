#include "runtimerules/FrontRuntime.h"

#include <limits>

namespace kiv::front {

namespace {

constexpr std::size_t longestVersionText = 48;

bool isDigit(char character)
{
    return character >= '0' && character <= '9';
}

std::optional<std::int64_t> readNumber(std::string_view text, std::size_t &position, bool allowZero)
{
    const std::size_t start = position;
    std::int64_t value = 0;
    while (position < text.size() && isDigit(text[position])) {
        const int digit = text[position] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++position;
    }
    const std::size_t length = position - start;
    if (length == 0 || (text[start] == '0' && (length > 1 || !allowZero))) {
        return std::nullopt;
    }
    return value;
}

std::string numericBase(const PHPVersion &version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

} // namespace

std::string displayName(Family family)
{
    switch (family) {
    case Family::php:
        return "PHP";
    case Family::node:
        return "Node.js";
    case Family::bun:
        return "Bun";
    }
    return {};
}

std::optional<Family> familyFromRawValue(std::string_view text)
{
    if (text == "php") {
        return Family::php;
    }
    if (text == "node") {
        return Family::node;
    }
    if (text == "bun") {
        return Family::bun;
    }
    return std::nullopt;
}

std::optional<PHPVersion> PHPVersion::parse(std::string_view text)
{
    if (text.size() > longestVersionText) {
        return std::nullopt;
    }
    PHPVersion version;
    std::size_t position = 0;
    std::int64_t *numbers[] = {&version.major, &version.minor, &version.patch};
    for (int index = 0; index < 3; ++index) {
        if (index > 0) {
            if (position >= text.size() || text[position] != '.') {
                return std::nullopt;
            }
            ++position;
        }
        const std::optional<std::int64_t> number = readNumber(text, position, true);
        if (!number) {
            return std::nullopt;
        }
        *numbers[index] = *number;
    }
    if (position == text.size()) {
        return version;
    }
    static constexpr struct
    {
        std::string_view word;
        Stage stage;
    } stageWords[] = {{"alpha", Stage::alpha}, {"beta", Stage::beta}, {"RC", Stage::releaseCandidate}};
    const std::string_view rest = text.substr(position);
    for (const auto &candidate : stageWords) {
        if (rest.substr(0, candidate.word.size()) != candidate.word) {
            continue;
        }
        position += candidate.word.size();
        const std::optional<std::int64_t> sequence = readNumber(text, position, false);
        if (!sequence || position != text.size()) {
            return std::nullopt;
        }
        version.stage = candidate.stage;
        version.sequence = *sequence;
        return version;
    }
    return std::nullopt;
}

std::strong_ordering compareNumericText(std::string_view first, std::string_view second)
{
    std::size_t i = 0;
    std::size_t j = 0;
    std::strong_ordering zeroTieBreak = std::strong_ordering::equal;
    while (i < first.size() && j < second.size()) {
        if (isDigit(first[i]) && isDigit(second[j])) {
            const std::size_t firstStart = i;
            const std::size_t secondStart = j;
            while (i < first.size() && first[i] == '0') {
                ++i;
            }
            while (j < second.size() && second[j] == '0') {
                ++j;
            }
            const std::size_t firstZeros = i - firstStart;
            const std::size_t secondZeros = j - secondStart;
            const std::size_t firstDigits = i;
            const std::size_t secondDigits = j;
            while (i < first.size() && isDigit(first[i])) {
                ++i;
            }
            while (j < second.size() && isDigit(second[j])) {
                ++j;
            }
            const std::size_t firstLength = i - firstDigits;
            const std::size_t secondLength = j - secondDigits;
            if (firstLength != secondLength) {
                return firstLength <=> secondLength;
            }
            const int order =
                first.substr(firstDigits, firstLength).compare(second.substr(secondDigits, secondLength));
            if (order != 0) {
                return order <=> 0;
            }
            if (zeroTieBreak == 0 && firstZeros != secondZeros) {
                zeroTieBreak = firstZeros <=> secondZeros;
            }
            continue;
        }
        const auto order = static_cast<unsigned char>(first[i]) <=> static_cast<unsigned char>(second[j]);
        if (order != 0) {
            return order;
        }
        ++i;
        ++j;
    }
    const bool firstLeft = i < first.size();
    const bool secondLeft = j < second.size();
    if (firstLeft != secondLeft) {
        return firstLeft ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return zeroTieBreak;
}

std::strong_ordering compareVersions(Family family, std::string_view first, std::string_view second)
{
    if (family != Family::php) {
        return compareNumericText(first, second);
    }
    const std::optional<PHPVersion> firstVersion = PHPVersion::parse(first);
    const std::optional<PHPVersion> secondVersion = PHPVersion::parse(second);
    if (firstVersion && secondVersion) {
        return *firstVersion <=> *secondVersion;
    }
    if (!firstVersion && !secondVersion) {
        return compareNumericText(first, second);
    }
    // A version against a text that is none is placed by the version's release text, which keeps
    // the order free of cycles (8.4.0RC1 < 8.4.0 < 8.4.0-x).
    if (firstVersion) {
        const auto order = compareNumericText(numericBase(*firstVersion), second);
        return order == 0 ? std::strong_ordering::less : order;
    }
    const auto order = compareNumericText(first, numericBase(*secondVersion));
    return order == 0 ? std::strong_ordering::greater : order;
}

bool isPrereleaseVersion(Family family, std::string_view version)
{
    if (family == Family::php) {
        const std::optional<PHPVersion> parsed = PHPVersion::parse(version);
        return parsed && parsed->isPrerelease();
    }
    return version.find('-') != std::string_view::npos;
}

} // namespace kiv::front
