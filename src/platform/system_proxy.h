#pragma once

// The proxy that the system's own settings name for an address, for a
// client that follows them as the system's browsers do.
//
// On Windows these are the user's settings (Settings > Network > Proxy, or
// Internet Options): automatic detection, an automatic configuration
// script, and a fixed proxy with the hosts that bypass it, read through
// WinHTTP. POSIX systems have no single setting a program could read
// reliably (each desktop keeps its own); there the proxy variables of the
// environment are the way, and this gives nothing.
//
// What to do with the answer (the environment's variables come first) is
// the caller's: see engine/line/client_proxy.h. Any thread; blocks while a
// script is looked for, fetched and run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher::platform {

// The proxies a setting names, as Windows writes them: entries separated by
// ';' or white space, each "host:port", "scheme=host:port" for one scheme
// only ("http=proxy:80;https=proxy:443"), or "socks=host:port"; and the
// hosts that bypass them ("<local>;*.example.com").
struct ProxySetting {
    std::string proxies;
    std::string bypass;
};

// A setting that could not be used, with the next one tried in its place.
struct ProxyProblem {
    Error error;
    // The everyday case (automatic detection finding no script, as on most
    // home networks), worth a debug line rather than a warning.
    bool usual = false;
};

// Where the setting that applies came from.
enum class ProxySource {
    None,     // no setting applies: connect directly
    Detected, // the script automatic detection (WPAD) found on the network
    Script,   // the configuration script at the address the user gave
    Fixed,    // the proxy the user gave
};

struct SystemProxy {
    // The setting that applies to the address; nothing: connect directly.
    std::optional<ProxySetting> setting;
    ProxySource source = ProxySource::None;
    // The user's own bypass list, of the fixed proxy settings, as the
    // system hands it over (Wine only while that proxy is on): the hosts
    // Windows counts as the intranet, where its usual
    // logon policy (WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM) lets the
    // user's Windows login go unasked.
    std::string intranet;
    // What the setting is, for the log: "the automatically detected
    // script", "the configuration script http://…", "the proxy settings".
    std::string origin;
    // Settings passed over on the way, in the order they were tried. None
    // of them fails the caller: a failure means "no proxy from there".
    std::vector<ProxyProblem> problems;
};

// The system's proxy for `url` (absolute, as the client will request it).
// On Windows, in the order browsers there use: automatic detection, then
// the configuration script, then the fixed proxy; a script's answer for
// the address wins, "DIRECT" included.
SystemProxy system_proxy(std::string_view url);

} // namespace launcher::platform
