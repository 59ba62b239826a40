#pragma once

#include <functional>
#include <memory>

namespace kiv {

/// Runs `destroy` on a pool thread.
void destroyInBackground(std::function<void()> destroy);

/// A deleter that frees on a pool thread: taking apart containers of thousands of entries would
/// otherwise hold the main thread for milliseconds. The value must own all it holds.
struct DeleteInBackground
{
    template <typename T> void operator()(T *value) const
    {
        destroyInBackground([value] { delete value; });
    }
};

template <typename T> using BackgroundDeleted = std::unique_ptr<T, DeleteInBackground>;

} // namespace kiv
