#pragma once

namespace kiv::routing {

/// Owns one file descriptor and closes it when it goes out of scope.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) noexcept
        : m_descriptor(descriptor)
    {}
    Descriptor(Descriptor &&other) noexcept;
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();

    int get() const noexcept { return m_descriptor; }
    explicit operator bool() const noexcept { return m_descriptor >= 0; }
    /// Closes the descriptor now (closing an empty one does nothing).
    void reset() noexcept;
    /// Gives the descriptor up without closing it.
    int release() noexcept;

private:
    int m_descriptor = -1;
};

} // namespace kiv::routing
