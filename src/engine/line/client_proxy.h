#pragma once

// Which proxy the patch client's requests take.
//
// libcurl reads the environment itself, for every request: for an https
// address https_proxy, else HTTPS_PROXY (for http only http_proxy), else
// all_proxy or ALL_PROXY; and no proxy at all for a host that no_proxy (or
// else NO_PROXY) covers, whatever proxy the client was given. When no
// variable names a proxy for the address, the client takes the one of the
// system's settings (platform/system_proxy.h), as the system's browsers
// do: asked once per host a client requests from (the manifest's, each
// mirror's and chunk host's), since a bypass list or a script may answer
// differently for each, and kept for the client's later requests to that
// host. NO_PROXY still holds for it, request by request.
//
// The user's Windows login (NTLM or Negotiate, through the system's own
// security package) answers a proxy's challenge only where Windows' usual
// policy would send it (windows_login_allowed); any other proxy that asks
// for a login gets none, and the request fails with its 407.
//
// The functions are pure but for proxy_from_system, which reads the
// environment, asks the system and logs; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.h"

namespace launcher {

using SystemProxyLookup = std::function<platform::SystemProxy(std::string_view url)>;

// A proxy from the system's settings, for the client.
struct ChosenProxy {
    std::string address; // in libcurl's form: "http://host:port"
    // The user's Windows login may answer its challenge.
    bool windows_login = false;
    friend bool operator==(const ChosenProxy&, const ChosenProxy&) = default;
};

// The proxy to give the client for requests starting with `url`, or
// nothing: a variable decides (it names a proxy for the address's scheme,
// or NO_PROXY covers its host), or `lookup` names none for the address.
// Logs at Info level the proxy taken from the system's settings (never its
// user name or password), and what could not be used of them.
std::optional<ChosenProxy> proxy_from_system(std::string_view url, const SystemProxyLookup& lookup);

// Whether the user's Windows login may answer a challenge of `proxy` (in
// libcurl's form), which the system's settings named from `source` for
// requests to `url`. As Windows' medium logon level, which sends it to the
// intranet only, the intranet being the hosts the user's own bypass list
// `intranet` covers (bypass_covers: "<local>" for names without a dot,
// this machine's addresses always): only an http or https proxy on the
// intranet gets it, and a proxy that automatic detection (WPAD) found only
// for a request to the intranet too, since on a network that is not the
// user's anyone can answer the detection. Never to a proxy whose address
// carries a user name of its own: that one is sent instead.
bool windows_login_allowed(platform::ProxySource source, std::string_view intranet, std::string_view proxy,
                           std::string_view url);

// The proxy that `setting` names for `url`, in libcurl's form: the entry
// for the address's scheme, else the first entry for every scheme, else a
// SOCKS entry (socks=host:port: SOCKS version 4, as Windows reads it).
// An entry without a scheme of its own is an http proxy; one with a scheme
// libcurl does not take is passed over. Nothing when no entry applies or
// the bypass list covers the host.
std::optional<std::string> pick_proxy(const platform::ProxySetting& setting, std::string_view url);

// Whether a Windows bypass list covers `host` (any case; an IPv6 address
// with or without brackets). Entries are separated by ';', ',' or white
// space: "<local>" covers a name without a dot; "*" in an entry stands for
// any run of characters ("*.example.com", "10.*"); a leading '.' is taken
// as "*."; an entry may begin with a scheme ("https://host"), which is then
// `scheme`'s; a port after the host is not compared. This machine's own
// addresses (localhost, 127.0.0.0/8, ::1) are always covered, as browsers
// keep them off proxies, unless the list holds "<-loopback>" (their way of
// sending them to the proxy too).
bool bypass_covers(std::string_view bypass, std::string_view scheme, std::string_view host);

// Whether a NO_PROXY list covers `host`, by libcurl's rules: "*" alone
// covers every host; otherwise names separated by commas or blanks, each
// covering itself and the names below it ("example.com" and ".example.com"
// both cover "cdn.example.com", neither "myexample.com"), in any case; an
// IP address covers itself, an IPv4 one with "/bits" its network.
bool no_proxy_covers(std::string_view list, std::string_view host);

// The proxy address without the user name and password it may carry, for
// the log: "http://user:secret@proxy:8080" gives "http://proxy:8080".
std::string without_credentials(std::string_view proxy);

} // namespace launcher
