#pragma once

// Which proxy the patch client's requests take.
//
// libcurl reads the environment itself, for every request: for an https
// address https_proxy, else HTTPS_PROXY (for http only http_proxy), else
// all_proxy or ALL_PROXY; and no proxy at all for a host that no_proxy (or
// else NO_PROXY) covers, whatever proxy the client was given. When no
// variable names a proxy for the address, the client takes the one of the
// system's settings (platform/system_proxy.h), as the system's browsers
// do: settled once per client, for the address of its first request (the
// manifest's, in a run), and kept for the rest of its requests. NO_PROXY
// still holds for it, request by request.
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

// The proxy to give the client for requests starting with `url`, in
// libcurl's form ("http://host:port"), or nothing: a variable decides (it
// names a proxy for the address's scheme, or NO_PROXY covers its host), or
// `lookup` names none for the address. Logs at Info level the proxy taken
// from the system's settings (never its user name or password), and what
// could not be used of them.
std::optional<std::string> proxy_from_system(std::string_view url, const SystemProxyLookup& lookup);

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
