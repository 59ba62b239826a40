#pragma once

#include <string>

namespace kiv::front {

class JsonReader;

/// Appends the next value of `reader` as indented JSON: two spaces a level, the keys of every
/// object sorted (a repeated key keeps its last value), every '/' written as "\/" and every number
/// in its shortest form, as ControlValue::prettyJson writes it. The value starts at indent level
/// `depth`. It is written as it is read, with no tree built, and nesting of any depth costs no
/// stack. Throws FrontError for text that is not JSON.
void appendPrettyJson(std::string &out, JsonReader &reader, int depth);

} // namespace kiv::front
