#pragma once

// Sets or removes an environment variable for the life of the guard and
// puts the old value back afterwards. Tests only: the environment is shared
// by the whole process, so guarded tests must not run on several threads.

#include <optional>
#include <string>

namespace launcher::test {

class EnvGuard {
public:
    // `value` absent removes the variable.
    EnvGuard(std::string name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace launcher::test
