#pragma once

#include <string>
#include <vector>

#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// The argument and environment arrays `execve` and `posix_spawn` take, built once from texts and
/// kept alive with them. Not copyable: the pointers point into its own strings.
class ProgramVectors
{
public:
    ProgramVectors(std::vector<std::string> arguments, const Environment &environment)
        : m_arguments(std::move(arguments))
    {
        for (const auto &[name, value] : environment) {
            m_environment.push_back(name + "=" + value);
        }
        for (std::string &argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);
        for (std::string &entry : m_environment) {
            m_envp.push_back(entry.data());
        }
        m_envp.push_back(nullptr);
    }
    ProgramVectors(const ProgramVectors &) = delete;
    ProgramVectors &operator=(const ProgramVectors &) = delete;

    char *const *argv() { return m_argv.data(); }
    char *const *envp() { return m_envp.data(); }

private:
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    std::vector<char *> m_argv;
    std::vector<char *> m_envp;
};

} // namespace kiv::front
