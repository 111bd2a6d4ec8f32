#include "core/url.h"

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

enum class Query { Keep, Drop };

// The address with its path replaced by `path` and its fragment dropped.
std::optional<std::string> with_path(CURLU* url, const std::string& path, Query query) {
    if (curl_url_set(url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
        (query == Query::Drop && curl_url_set(url, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK))
        return std::nullopt;
    return get(url, CURLUPART_URL);
}

} // namespace

std::optional<std::string> signature_url(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return std::nullopt;
    auto path = get(handle.get(), CURLUPART_PATH);
    if (!path)
        return std::nullopt;
    return with_path(handle.get(), *path + ".sig", Query::Keep);
}

std::optional<std::string> folder_url(std::string_view url) {
    auto handle = parse(url);
    if (!handle)
        return std::nullopt;
    auto path = get(handle.get(), CURLUPART_PATH);
    if (!path)
        return std::nullopt;
    // libcurl gives an http address without a path the path "/".
    const std::size_t slash = path->rfind('/');
    path->erase(slash == std::string::npos ? 0 : slash + 1);
    return with_path(handle.get(), path->empty() ? "/" : *path, Query::Drop);
}

} // namespace launcher
