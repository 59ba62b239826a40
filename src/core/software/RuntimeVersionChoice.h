#pragma once

#include <QString>

namespace kiv {

/// One entry of a version picker: what is stored as the pin when it is picked, and its label.
struct RuntimeVersionChoice
{
    QString value; ///< a release line such as 8.4, or a full version
    QString title;
    bool isPinned = false;    ///< the current selection, offered because no line names it
    bool isAvailable = false; ///< the value resolves to an installed runtime
    friend bool operator==(const RuntimeVersionChoice &, const RuntimeVersionChoice &) = default;
};

} // namespace kiv
