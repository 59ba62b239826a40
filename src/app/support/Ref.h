#pragma once

#include <cstddef>

namespace kiv {

/// A part of the app that a page's context holds but does not own, and that outlives the page.
/// It is made from a reference only, so it is never null, and a context that leaves one out does
/// not compile. It reads like the pointer it stands for: `context.sites->all()`, and it is handed
/// on where a pointer is asked for.
template <typename T> class Ref
{
public:
    Ref(T &target) // NOLINT(google-explicit-constructor): a context is filled with `.sites = model.sites()`
        : m_target(&target)
    {}
    Ref(std::nullptr_t) = delete;
    Ref(T *) = delete;

    T *get() const { return m_target; }
    T *operator->() const { return m_target; }
    T &operator*() const { return *m_target; }
    operator T *() const { return m_target; } // NOLINT(google-explicit-constructor): handed on as a pointer

private:
    T *m_target;
};

} // namespace kiv
