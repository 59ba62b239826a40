#pragma once

#include <cmath>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace kiv::test {

/// Equal values of equal kinds all the way down: the JSON library's own equality takes 1 and 1.0
/// as the same number, and 0.0 and -0.0 too.
inline bool isSameJson(const nlohmann::json &left, const nlohmann::json &right)
{
    if (left.type() != right.type() || left.size() != right.size()) {
        return false;
    }
    if (left.is_object()) {
        for (const auto &[key, value] : left.items()) {
            if (!right.contains(key) || !isSameJson(value, right.at(key))) {
                return false;
            }
        }
        return true;
    }
    if (left.is_array()) {
        for (std::size_t index = 0; index < left.size(); ++index) {
            if (!isSameJson(left[index], right[index])) {
                return false;
            }
        }
        return true;
    }
    if (left.is_number_float()) {
        return std::signbit(left.get<double>()) == std::signbit(right.get<double>()) && left == right;
    }
    return left == right;
}

} // namespace kiv::test
