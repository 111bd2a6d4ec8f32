#pragma once

// Sets or removes an environment variable for the life of the guard and
// puts the old value back afterwards. Tests only: the environment is shared
// by the whole process, so guarded tests must not run on several threads.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Every variable libcurl reads for proxies (https_proxy, HTTPS_PROXY,
// http_proxy, all_proxy, ALL_PROXY, no_proxy, NO_PROXY) removed for the life
// of the guard, then the ones of `set` given their values. (On Windows the
// names are one variable in any case: the guards are undone last first.)
class ProxyVariables {
public:
    using Values = std::vector<std::pair<std::string, std::string>>;
    explicit ProxyVariables(const Values& set = {});
    ~ProxyVariables();
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;

private:
    std::vector<std::unique_ptr<EnvGuard>> m_guards; // put back in reverse order
};

} // namespace launcher::test
