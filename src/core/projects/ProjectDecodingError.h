#pragma once

#include <stdexcept>

namespace kiv {

/// A project file's value that does not have the JSON type its key needs, or a required key that
/// is missing. Unlike a KIVError it is no finished sentence: the manifest reader puts it behind
/// its own general sentence.
class ProjectDecodingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace kiv
