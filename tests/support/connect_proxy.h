#pragma once

// A small HTTP proxy on 127.0.0.1 that serves CONNECT only, as corporate
// proxies do for https: it answers "HTTP/1.1 200 Connection established"
// and then relays bytes both ways, passing a half-close on, until either
// side hangs up. Tunnels lead only to 127.0.0.1 (named so, "localhost" or
// "mirror.localhost"); any other host is refused
// with 403, so a test can never reach beyond the machine.
//
//     ConnectProxy proxy;
//     EnvGuard via("HTTPS_PROXY", proxy.url());
//     ... run the client; proxy.tunnels() counts the CONNECTs served.
//
// It can also serve a proxy auto-configuration script to a plain GET, as
// corporate proxies often serve their own.
//
// Each tunnel has its own thread; the destructor ends every tunnel and
// joins them.

#include <cstdint>
#include <memory>
#include <string>

namespace launcher::test {

class ConnectProxy {
public:
    // Starts listening on a kernel-chosen port. Throws std::runtime_error
    // when the socket cannot be set up.
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:PORT", for HTTPS_PROXY.
    std::string url() const;
    // CONNECT requests answered with 200 so far.
    int tunnels() const;

    // From now on a GET for any path is answered with `script`, as a proxy
    // auto-configuration script (application/x-ns-proxy-autoconfig).
    void serve_script(std::string script);
    // GET requests answered with the script so far.
    int scripts_served() const;
    // From now on a CONNECT without an NTLM or Negotiate login
    // ("Proxy-Authorization: NTLM …") is answered "407 Proxy Authentication
    // Required" with an NTLM challenge, as an intranet proxy asks for the
    // user's Windows login; one with a login is served. No login is
    // checked: what counts is whether the client offered one.
    void require_login();
    // CONNECT requests served that carried a login.
    int logins() const;
    // Where a client fetches that script: by address, not by name, since
    // the system's own download of it resolves names through the resolver,
    // and a machine without /etc/hosts (a bare root) cannot resolve
    // "localhost" that way.
    std::string script_url() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::uint16_t m_port = 0;
};

} // namespace launcher::test
