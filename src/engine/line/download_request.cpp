// The tries of a download's requests, whole files and chunks alike.

#include "engine/line/download_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"

namespace launcher::download {

Retries::Retries(const RetryPolicy& policy, const CancelFlag& cancel)
    : m_policy(policy), m_cancel(cancel), m_most_tries(std::max<std::uint32_t>(policy.tries, 1)),
      m_random(std::random_device{}()) {}

void Retries::begin(Request& request, const RequestAddresses& addresses) {
    if (!request.addresses) {
        request.addresses = &addresses;
        request.base = m_mirrors.pick(addresses.bases).value_or(0);
    }
    ++request.tries;
    request.counted_at = request.counted;
}

std::optional<std::size_t> Retries::refused(Request& request) {
    const std::vector<std::string>& bases = request.addresses->bases;
    const std::size_t from = request.base;
    m_mirrors.failed(bases[from]);
    request.refused.resize(bases.size());
    request.refused[from] = true;
    auto next = m_mirrors.pick(bases, from, request.refused);
    if (next)
        request.base = *next;
    return next;
}

std::optional<Error> Retries::failed(Request& request, Error error, std::string_view what, Again again) {
    if (is_cancelled(m_cancel))
        return error;
    const std::vector<std::string>& bases = request.addresses->bases;
    const std::size_t from = request.base;
    auto wait = std::chrono::milliseconds(0);
    std::optional<std::size_t> next;
    if (is_fault_of_base(error)) {
        if (!(next = refused(request)))
            return error;
    } else {
        if (is_transient(error))
            m_mirrors.failed(bases[from]);
        // Bytes no earlier try brought, then a broken line: the line
        // delivers, and the count starts again.
        if (is_dropped_connection(error) && request.counted > request.counted_at) {
            request.tries = 1;
            request.hurried = false;
        }
        if (ends_tries(error, request.tries, m_policy))
            return error;
        next = m_mirrors.pick(bases, from, request.refused).value_or(from);
        if (*next == from)
            wait = retry_wait(m_policy, request.tries + 1, error, m_random, !request.hurried);
        if (is_dropped_connection(error))
            request.hurried = true;
    }
    std::string reason = retry_reason(error);
    log::patch().info("retrying {} in {:.1f} s ({}), try {} of {}{}: {:#}", what, wait.count() / 1000.0, reason,
                      request.tries + 1, m_most_tries,
                      *next != from ? fmt::format(", from {}", bases[*next]) : std::string(), error);
    request.base = *next;
    schedule(request, wait, std::move(reason), std::move(again));
    return std::nullopt;
}

void Retries::again_now(Request& request, std::string reason, Again again) {
    schedule(request, std::chrono::milliseconds(0), std::move(reason), std::move(again));
}

void Retries::schedule(Request& request, std::chrono::milliseconds wait, std::string reason, Again again) {
    request.due = std::chrono::steady_clock::now() + wait;
    m_waiting.push_back(Waiting{&request, std::move(reason), std::move(again)});
}

std::size_t Retries::earliest() const {
    auto first = std::min_element(m_waiting.begin(), m_waiting.end(),
                                  [](const Waiting& a, const Waiting& b) { return a.request->due < b.request->due; });
    return static_cast<std::size_t>(first - m_waiting.begin());
}

std::optional<BatchRequest> Retries::take_due() {
    if (m_waiting.empty())
        return std::nullopt;
    const auto due = m_waiting.begin() + static_cast<std::ptrdiff_t>(earliest());
    if (due->request->due > std::chrono::steady_clock::now())
        return std::nullopt;
    Again again = std::move(due->again);
    m_waiting.erase(due);
    return again();
}

std::optional<Retrying> Retries::retrying() const {
    if (m_waiting.empty())
        return std::nullopt;
    const Waiting& first = m_waiting[earliest()];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first.request->due -
                                                                            std::chrono::steady_clock::now());
    return Retrying{static_cast<std::uint32_t>(std::max<std::int64_t>((left.count() + 999) / 1000, 0)), first.reason};
}

} // namespace launcher::download
