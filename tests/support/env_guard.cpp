#include "support/env_guard.h"

#include <cstdlib>

namespace launcher::test {

namespace {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows, which cannot hold an
    // empty one through this call.
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

} // namespace

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    set_env(m_name, value);
}

EnvGuard::~EnvGuard() { set_env(m_name, m_old); }

} // namespace launcher::test
