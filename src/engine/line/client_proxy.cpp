// The system's proxy for the patch client, when the environment names none.

#include "engine/line/client_proxy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "engine/manifest/url.h"

namespace launcher {

namespace {

// A variable as libcurl reads it: an empty one counts as absent.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// Whether the environment names the proxy for addresses of `scheme`, in
// libcurl's order. libcurl does not read HTTP_PROXY in capitals: in a CGI
// program anyone could set it with a "Proxy:" header.
bool environment_names_proxy(std::string_view scheme) {
    if (scheme == "https" && (variable("https_proxy") || variable("HTTPS_PROXY")))
        return true;
    if (scheme == "http" && variable("http_proxy"))
        return true;
    return variable("all_proxy") || variable("ALL_PROXY");
}

// The pieces of `text` between any of the `separators`, empty ones left out.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

constexpr std::string_view BLANKS = " \t\r\n";

// `pattern` against `text` in any case, '*' standing for any run of
// characters.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // The usual backtracking over the last star: linear for one star,
    // quadratic at worst, and bypass entries are short.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// An IPv4 address in dotted form, four decimal parts.
std::optional<std::uint32_t> ipv4(std::string_view text) {
    auto parts = split(text, ".");
    if (parts.size() != 4 || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t address = 0;
    for (std::string_view part : parts) {
        if (part.size() > 3)
            return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255)
            return std::nullopt;
        address = address << 8 | value;
    }
    return address;
}

// The host of a bypass entry: without a port after it, and without the
// brackets of an IPv6 address.
std::string_view entry_host(std::string_view entry) {
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    // One colon: a name or an IPv4 address with a port. More: an IPv6
    // address without brackets, which has none.
    auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        return entry.substr(0, colon);
    return entry;
}

// This machine's own addresses: "localhost" and the names below it,
// 127.0.0.0/8 and ::1.
bool is_loopback(std::string_view host) {
    if (ascii_iequals(host, "localhost") ||
        (host.size() > 10 && ascii_iequals(host.substr(host.size() - 10), ".localhost")))
        return true;
    if (auto address = ipv4(host))
        return (*address >> 24) == 127;
    return host == "::1" || ascii_iequals(host, "0:0:0:0:0:0:0:1");
}

// A proxy scheme libcurl takes.
bool curl_proxy_scheme(std::string_view scheme) {
    for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (ascii_iequals(scheme, known))
            return true;
    return false;
}

// One entry of a proxy list as a libcurl proxy, or nothing when libcurl
// could not use it.
std::optional<std::string> curl_proxy(std::string_view address, std::string_view default_scheme) {
    if (address.empty())
        return std::nullopt;
    if (auto colon = address.find("://"); colon != std::string_view::npos) {
        if (!curl_proxy_scheme(address.substr(0, colon)) || colon + 3 == address.size())
            return std::nullopt;
        return std::string(address);
    }
    return std::string(default_scheme) + "://" + std::string(address);
}

} // namespace

bool bypass_covers(std::string_view bypass, std::string_view scheme, std::string_view host) {
    host = without_brackets(host);
    if (host.empty())
        return false;
    const bool ip6 = host.find(':') != std::string_view::npos;
    const auto entries = split(bypass, ";, \t\r\n");
    const bool loopback_too =
        std::any_of(entries.begin(), entries.end(), [](std::string_view e) { return ascii_iequals(e, "<-loopback>"); });
    if (!loopback_too && is_loopback(host))
        return true;
    for (std::string_view entry : entries) {
        if (ascii_iequals(entry, "<-loopback>"))
            continue;
        if (ascii_iequals(entry, "<local>")) {
            if (!ip6 && host.find('.') == std::string_view::npos)
                return true;
            continue;
        }
        if (auto colon = entry.find("://"); colon != std::string_view::npos) {
            if (!ascii_iequals(entry.substr(0, colon), scheme))
                continue;
            entry.remove_prefix(colon + 3);
        }
        std::string pattern(entry_host(entry));
        if (pattern.starts_with('.'))
            pattern.insert(pattern.begin(), '*');
        if (!pattern.empty() && glob_matches(pattern, host))
            return true;
    }
    return false;
}

bool no_proxy_covers(std::string_view list, std::string_view host) {
    if (list == "*")
        return true;
    const bool bracketed = host.starts_with('[');
    host = without_brackets(host);
    const auto host_ip4 = bracketed ? std::nullopt : ipv4(host);
    if (!bracketed && !host_ip4 && host.ends_with('.'))
        host.remove_suffix(1);
    if (host.empty())
        return false;
    for (std::string_view token : split(list, ", \t")) {
        if (bracketed || host_ip4) {
            // Addresses: the token's address, with its network's length.
            std::string_view address = token;
            std::optional<unsigned> bits;
            if (auto slash = token.find('/'); slash != std::string_view::npos) {
                address = token.substr(0, slash);
                bits = static_cast<unsigned>(std::atoi(std::string(token.substr(slash + 1)).c_str()));
            }
            if (host_ip4) {
                auto network = ipv4(address);
                if (!network)
                    continue;
                unsigned length = bits && *bits > 0 && *bits <= 32 ? *bits : 32;
                std::uint32_t mask = length == 32 ? 0xffffffffu : ~(0xffffffffu >> length);
                if ((*network & mask) == (*host_ip4 & mask))
                    return true;
            } else if (ascii_iequals(without_brackets(address), host)) {
                return true;
            }
            continue;
        }
        if (token.ends_with('.'))
            token.remove_suffix(1);
        if (token.starts_with('.'))
            token.remove_prefix(1);
        if (token.empty())
            continue;
        if (ascii_iequals(token, host))
            return true;
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            ascii_iequals(token, host.substr(host.size() - token.size())))
            return true;
    }
    return false;
}

std::optional<std::string> pick_proxy(const platform::ProxySetting& setting, std::string_view url) {
    auto origin = url_origin(url);
    if (!origin)
        return std::nullopt;
    if (bypass_covers(setting.bypass, origin->scheme, origin->host))
        return std::nullopt;

    // The first usable entry for the scheme, for every scheme, and for SOCKS.
    std::optional<std::string> own, every, socks;
    for (std::string_view entry : split(setting.proxies, "; \t\r\n")) {
        std::string_view key;
        std::string_view address = entry;
        auto equals = entry.find('=');
        if (equals != std::string_view::npos && equals < entry.find("://")) {
            key = entry.substr(0, equals);
            address = entry.substr(equals + 1);
        }
        if (key.empty()) {
            if (!every)
                every = curl_proxy(address, "http");
        } else if (ascii_iequals(key, origin->scheme)) {
            if (!own)
                own = curl_proxy(address, "http");
        } else if (ascii_iequals(key, "socks")) {
            if (!socks)
                socks = curl_proxy(address, "socks4");
        }
    }
    if (own)
        return own;
    if (every)
        return every;
    return socks;
}

std::string without_credentials(std::string_view proxy) {
    std::size_t start = proxy.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = proxy.find_first_of("/?#", start);
    std::size_t at = proxy.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::string(proxy);
    return std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1));
}

bool windows_login_allowed(platform::ProxySource source, std::string_view intranet, std::string_view proxy,
                           std::string_view url) {
    if (source == platform::ProxySource::None || without_credentials(proxy) != proxy)
        return false;
    auto proxy_origin = url_origin(proxy);
    auto origin = url_origin(url);
    if (!proxy_origin || !origin || (proxy_origin->scheme != "http" && proxy_origin->scheme != "https"))
        return false;
    if (!bypass_covers(intranet, "http", proxy_origin->host))
        return false;
    return source != platform::ProxySource::Detected || bypass_covers(intranet, origin->scheme, origin->host);
}

std::optional<ChosenProxy> proxy_from_system(std::string_view url, const SystemProxyLookup& lookup) {
    if (!lookup)
        return std::nullopt;
    auto origin = url_origin(url);
    if (!origin || environment_names_proxy(origin->scheme))
        return std::nullopt;
    auto no_proxy = variable("no_proxy");
    if (!no_proxy)
        no_proxy = variable("NO_PROXY");
    if (no_proxy && no_proxy_covers(*no_proxy, origin->host))
        return std::nullopt;

    platform::SystemProxy system = lookup(url);
    for (const auto& problem : system.problems) {
        if (problem.usual)
            log::patch().debug("system proxy settings: {:#}", problem.error);
        else
            log::patch().warn("system proxy settings: {:#}", problem.error);
    }
    if (!system.setting)
        return std::nullopt;
    auto proxy = pick_proxy(*system.setting, url);
    if (!proxy) {
        log::patch().debug("the system's proxy settings ({}) name no proxy for {}", system.origin, origin->host);
        return std::nullopt;
    }
    ChosenProxy chosen{*proxy, windows_login_allowed(system.source, system.intranet, *proxy, url)};
    log::patch().info("proxy {} from the system's settings ({}){}", without_credentials(*proxy), system.origin,
                      chosen.windows_login ? ", which may have the Windows login" : "");
    return chosen;
}

} // namespace launcher
