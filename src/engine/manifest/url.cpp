// Addresses derived from a manifest's address, read with libcurl's URL parser.

#include "engine/manifest/url.h"

#include "base/ascii.h"

#include <memory>

#include <curl/curl.h>

namespace launcher {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// `url` as libcurl reads it, or null. Spaces are let through as the client
// sends them (encoded), and dot segments stay, so that a derived address
// reads as the one it came from; libcurl drops them when it sends it.
UrlHandle parse(std::string_view url) {
    if (url.find('\0') != std::string_view::npos)
        return nullptr;
    UrlHandle handle(curl_url());
    const std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) !=
                       CURLUE_OK)
        return nullptr;
    return handle;
}

std::optional<std::string> get(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The address and its parts, as read.
struct Parts {
    std::string up_to_path; // the address without query and fragment: it ends with `path`
    std::string path;
    std::optional<std::string> query; // without '?'; nothing when absent or empty
};

// No part is set back into libcurl's handle, only taken out: libcurl 7.88
// writes the escapes of a part it is given in lower case ("%2F" becomes
// "%2f"), and a derived address should keep the bytes of the one it came
// from.
std::optional<Parts> split(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return std::nullopt;
    Parts parts;
    auto path = get(handle.get(), CURLUPART_PATH);
    if (!path)
        return std::nullopt;
    parts.path = std::move(*path);
    if (auto query = get(handle.get(), CURLUPART_QUERY); query && !query->empty())
        parts.query = std::move(*query);
    if (curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return std::nullopt;
    auto up_to_path = get(handle.get(), CURLUPART_URL);
    // libcurl writes the path last; anything else would be a libcurl this
    // code does not know.
    if (!up_to_path || !up_to_path->ends_with(parts.path))
        return std::nullopt;
    parts.up_to_path = std::move(*up_to_path);
    return parts;
}

} // namespace

std::optional<std::string> signature_url(std::string_view url) {
    auto parts = split(url);
    if (!parts)
        return std::nullopt;
    std::string out = std::move(parts->up_to_path) + ".sig";
    if (parts->query)
        out += "?" + *parts->query;
    return out;
}

std::optional<std::string> folder_url(std::string_view url) {
    auto parts = split(url);
    if (!parts)
        return std::nullopt;
    // libcurl gives an http address without a path the path "/".
    const std::size_t slash = parts->path.rfind('/');
    const std::size_t file_name = slash == std::string::npos ? parts->path.size() : parts->path.size() - slash - 1;
    std::string out = std::move(parts->up_to_path);
    out.resize(out.size() - file_name);
    if (slash == std::string::npos)
        out += '/';
    return out;
}

bool is_https_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && ascii_iequals(url.substr(0, scheme.size()), scheme);
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return std::nullopt;
    auto scheme = get(handle.get(), CURLUPART_SCHEME);
    auto host = get(handle.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    return UrlOrigin{std::move(*scheme), std::move(*host)};
}

} // namespace launcher
