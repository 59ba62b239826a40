#include "routing-helper/Descriptor.h"

#include <utility>

#include <unistd.h>

namespace kiv::routing {

Descriptor::Descriptor(Descriptor &&other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
{}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

Descriptor::~Descriptor()
{
    reset();
}

void Descriptor::reset() noexcept
{
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
}

int Descriptor::release() noexcept
{
    return std::exchange(m_descriptor, -1);
}

} // namespace kiv::routing
