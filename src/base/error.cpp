// Error chains and their formatting.

#include "base/error.h"

namespace launcher {

Error::Error(std::string message, int os_code) : m_os_code(os_code) {
    // The cause goes in first and stays at the front; the contexts follow it.
    m_chain.push_back(std::move(message));
}

Error Error::msg(std::string message) { return Error(std::move(message)); }

Error Error::os(int code, std::string_view text) { return Error(fmt::format("{} (os error {})", text, code), code); }

Error Error::context(std::string message) && {
    m_chain.push_back(std::move(message));
    return std::move(*this);
}

Error& Error::add_context(std::string message) & {
    m_chain.push_back(std::move(message));
    return *this;
}

Error Error::with_kind(ErrorKind kind, std::uint64_t value) && {
    // Once a kind other than Other is set, later calls change neither kind nor value, so the two
    // stay a pair.
    if (m_kind == ErrorKind::Other) {
        m_kind = kind;
        m_kind_value = value;
    }
    return std::move(*this);
}

Error Error::with_retry_after(std::uint64_t seconds) && {
    // Unlike the kind, a later call replaces the earlier wait.
    m_retry_after = seconds;
    return std::move(*this);
}

Error Error::amend(std::string_view text) && {
    // The front is the cause however many contexts were added, so this also works on a wrapped
    // error.
    m_chain.front() += text;
    return std::move(*this);
}

std::string Error::full() const {
    std::string out;
    // Walks backwards because storage is innermost first: "reset", then "requesting" prints
    // "requesting: reset".
    for (auto it = m_chain.rbegin(); it != m_chain.rend(); ++it) {
        if (it != m_chain.rbegin())
            out += ": ";
        out += *it;
    }
    return out;
}

} // namespace launcher
