#pragma once

#include <tuple>

namespace kiv {

/// Keeps copies of some members and puts them back when destroyed, unless `commit()` was
/// called: an operation changes state, saves, and on any exception the old state returns.
template <typename... Members> class StateRollback
{
public:
    explicit StateRollback(Members &...members)
        : m_members(members...)
        , m_saved(members...)
    {}
    StateRollback(const StateRollback &) = delete;
    StateRollback &operator=(const StateRollback &) = delete;
    ~StateRollback()
    {
        if (!m_committed) {
            m_members = m_saved;
        }
    }

    void commit() { m_committed = true; }

private:
    std::tuple<Members &...> m_members;
    std::tuple<Members...> m_saved;
    bool m_committed = false;
};

} // namespace kiv
