/*
 * Changes environment variables through guards that copy the previous value on construction and
 * write it back, or remove the variable, on destruction. ProxyVariables stacks such guards: a
 * second one for a name remembers what the first left behind.
 */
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
    // Copied before set_env, which may invalidate getenv's pointer.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    set_env(m_name, value);
}

EnvGuard::~EnvGuard() { set_env(m_name, m_old); }

ProxyVariables::ProxyVariables(const Values& set) {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        m_guards.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    for (const auto& [name, value] : set)
        m_guards.push_back(std::make_unique<EnvGuard>(name, value));
}

ProxyVariables::~ProxyVariables() {
    // A vector promises no destruction order for its elements, so they are popped explicitly from
    // the back.
    while (!m_guards.empty())
        m_guards.pop_back();
}

} // namespace launcher::test
