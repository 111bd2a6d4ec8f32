#pragma once

// Addresses derived from another address: the signature file published
// beside a manifest, and the folder a manifest's files are fetched from;
// and the scheme and host of an address, which its proxy depends on.
//
// Both read the address with libcurl's URL parser, the one that sends it, so
// the path, the query and the fragment are told apart as they will be on
// the wire: a CDN token in the query ("manifest.json?cdn=1") or a '/' inside
// it stays out of the path. An address is kept as written otherwise (its
// escapes, its dot segments, its spaces and backslashes, which
// normalize_url in engine/line/patch_client.h deals with when it is requested);
// libcurl writes the scheme in lower case and an IPv4 address in dotted
// form. Only absolute addresses are read: one without a scheme gives
// nothing. The functions are safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The address of the signature file of the resource at `url`: ".sig" added
// to the end of the path, the query kept, the fragment (never sent) left
// out. "https://h/c/manifest.json?cdn=1" gives
// "https://h/c/manifest.json.sig?cdn=1". Nothing when libcurl cannot read
// `url`.
std::optional<std::string> signature_url(std::string_view url);

// The address of the folder holding the resource at `url`: the path up to
// and including its last '/', without query or fragment.
// "https://h/c/manifest.json?t=a/b" gives "https://h/c/", "https://h" gives
// "https://h/". Nothing when libcurl cannot read `url`.
std::optional<std::string> folder_url(std::string_view url);

// Whether `url` starts with "https://", in any letter case.
bool is_https_address(std::string_view url);
struct UrlOrigin {
    std::string scheme; // lower case: "https"
    std::string host;   // as written; an IPv6 address in brackets: "[::1]"
};

// The scheme and host of `url`. Nothing when libcurl cannot read `url`.
std::optional<UrlOrigin> url_origin(std::string_view url);

} // namespace launcher
