// Bodies of answers to requests for several byte ranges.

#include "engine/line/multipart_ranges.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"
#include "engine/line/curl_transfer.h"

namespace launcher {

namespace {

// The longest line kept: a boundary line is at most 74 bytes and the
// header lines servers send are shorter than this. A longer header line is
// refused rather than read cut.
constexpr std::size_t LINE_CAP = 1024;
// What a body may hold before its first boundary (servers send nothing or
// a line break), and in one part's headers (servers send two lines).
constexpr std::uint64_t MAX_PREAMBLE = 64 * 1024;
constexpr std::uint64_t MAX_PART_HEADERS = 8 * 1024;

bool is_padding(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

// RFC 2046's bchars: a boundary's characters, a space not last.
bool is_boundary(std::string_view text) {
    static constexpr std::string_view OTHERS = "'()+_,-./:=? ";
    auto allowed = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               OTHERS.find(c) != std::string_view::npos;
    };
    return !text.empty() && text.size() <= 70 && text.back() != ' ' && std::all_of(text.begin(), text.end(), allowed);
}

bool is_token_char(char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A decimal number of digits only.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string range_header_value(std::span<const ByteRange> ranges) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < ranges.size(); ++i)
        out += fmt::format("{}{}-{}", i ? "," : "", ranges[i].offset, ranges[i].end() - 1);
    return out;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
    const std::size_t semicolon = content_type.find(';');
    if (!ascii_iequals(trim(content_type.substr(0, semicolon)), "multipart/byteranges"))
        return std::nullopt;
    std::string_view rest = semicolon == std::string_view::npos ? "" : content_type.substr(semicolon);
    std::optional<std::string> boundary;
    while (!rest.empty()) {
        // ; name=value, the value a token or a quoted string.
        rest = trim(rest);
        if (rest.empty() || rest.front() != ';')
            return std::nullopt;
        rest = trim(rest.substr(1));
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = trim(rest.substr(0, equals));
        rest = trim(rest.substr(equals + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t at = 1;
            for (; at < rest.size() && rest[at] != '"'; ++at) {
                if (rest[at] == '\\' && at + 1 < rest.size())
                    ++at;
                value += rest[at];
            }
            if (at == rest.size())
                return std::nullopt; // no closing quote
            rest = rest.substr(at + 1);
        } else {
            const std::size_t end = std::find_if_not(rest.begin(), rest.end(), is_token_char) - rest.begin();
            value = rest.substr(0, end);
            rest = rest.substr(end);
        }
        if (ascii_iequals(name, "boundary"))
            boundary = std::move(value);
    }
    if (!boundary || !is_boundary(*boundary))
        return std::nullopt;
    return boundary;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view UNIT = "bytes ";
    if (value.size() < UNIT.size() || !ascii_iequals(value.substr(0, UNIT.size()), UNIT))
        return std::nullopt;
    value.remove_prefix(UNIT.size());
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = number(value.substr(0, dash));
    auto last = number(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last)
        return std::nullopt;
    ContentRange range{*first, *last};
    const std::string_view length = value.substr(slash + 1);
    if (length != "*") {
        range.length = number(length);
        if (!range.length || *range.length <= *last)
            return std::nullopt;
    }
    return range;
}

ByteRangesReader::ByteRangesReader(std::string boundary, std::vector<ByteRange> asked,
                                   std::optional<std::uint64_t> length, Sink sink)
    : m_boundary_line("--" + boundary), m_delimiter("\r\n--" + boundary), m_asked(std::move(asked)),
      m_length(length), m_sink(std::move(sink)), m_sent_by(m_asked.size(), 0) {
    for (std::size_t i = 0; i < m_asked.size(); ++i)
        assert(m_asked[i].length > 0 && (i == 0 || m_asked[i - 1].end() < m_asked[i].offset));
}

Result<ByteRangesReader> ByteRangesReader::single_part(const ContentRange& range, std::vector<ByteRange> asked,
                                                       std::optional<std::uint64_t> length, Sink sink) {
    ByteRangesReader reader("", std::move(asked), length, std::move(sink));
    reader.m_single = true;
    reader.m_part = 1;
    if (auto started = reader.start_part(range); !started)
        return std::move(started).error();
    return reader;
}

Result<void> ByteRangesReader::fail(std::string message) const {
    return Error::msg(std::move(message)).with_kind(ErrorKind::Unverified);
}

Result<void> ByteRangesReader::feed(std::span<const std::byte> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        switch (m_state) {
        case State::Content: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, bytes.size() - i));
            if (auto delivered = deliver(bytes.subspan(i, n)); !delivered)
                return delivered;
            i += n;
            m_at += n;
            m_left -= n;
            if (m_left == 0) {
                m_state = m_single ? State::Done : State::Delimiter;
                m_matched = 0;
            }
            break;
        }
        case State::Delimiter:
            if (static_cast<char>(bytes[i]) != m_delimiter[m_matched])
                return fail(fmt::format("part {} (bytes {}-{}) is not followed by a boundary", m_part,
                                        m_range->first, m_range->last));
            ++i;
            if (++m_matched == m_delimiter.size()) {
                m_state = State::BoundaryTail;
                m_line.clear();
                m_line_bytes = 0;
            }
            break;
        case State::Epilogue: return {};
        case State::Done: return fail("the body holds more bytes than its Content-Range says");
        default:
            if (auto fed = feed_line(static_cast<char>(bytes[i])); !fed)
                return fed;
            ++i;
        }
    }
    return {};
}

Result<void> ByteRangesReader::feed_line(char c) {
    ++m_section_bytes;
    if (m_state == State::Preamble && m_section_bytes > MAX_PREAMBLE)
        return fail(fmt::format("the body runs past {} bytes without a boundary", MAX_PREAMBLE));
    if (m_state == State::Headers && m_section_bytes > MAX_PART_HEADERS)
        return fail(fmt::format("the headers of part {} run past {} bytes", m_part, MAX_PART_HEADERS));
    if (c == '\n') {
        std::string_view line = m_line;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const bool whole = m_line_bytes <= LINE_CAP;
        auto done = whole ? line_done(line) : Result<void>{};
        if (!whole && m_state != State::Preamble)
            return fail(fmt::format("part {} has a line of more than {} bytes", m_part, LINE_CAP));
        m_line.clear();
        m_line_bytes = 0;
        return done;
    }
    if (m_line.size() < LINE_CAP + 1)
        m_line += c;
    ++m_line_bytes;
    // The closing boundary: "--" right after the boundary.
    if (m_state == State::BoundaryTail && m_line == "--")
        m_state = State::Epilogue;
    return {};
}

Result<void> ByteRangesReader::line_done(std::string_view line) {
    switch (m_state) {
    case State::Preamble:
        if (!line.starts_with(m_boundary_line))
            return {};
        line.remove_prefix(m_boundary_line.size());
        if (line.starts_with("--")) {
            m_state = State::Epilogue; // closed with no part
            return {};
        }
        if (!is_padding(line))
            return {}; // a longer boundary: a line like any other
        break;
    case State::Headers:
        if (!line.empty())
            return header_line(line);
        if (!m_range)
            return fail(fmt::format("part {} has no Content-Range", m_part));
        return start_part(*m_range);
    default: // BoundaryTail
        if (!is_padding(line))
            return fail(fmt::format("the boundary after part {} is followed by {}", m_part, debug_quoted(line)));
    }
    // A boundary line: a part begins.
    m_state = State::Headers;
    ++m_part;
    m_range.reset();
    m_section_bytes = 0;
    return {};
}

Result<void> ByteRangesReader::header_line(std::string_view line) {
    const auto value = detail::header_value(line, "content-range");
    if (!value)
        return {};
    if (m_range)
        return fail(fmt::format("part {} has two Content-Range headers", m_part));
    m_range = parse_content_range(*value);
    if (!m_range)
        return fail(fmt::format("part {} has a Content-Range {} that is not bytes FIRST-LAST/LENGTH", m_part,
                                debug_quoted(*value)));
    return {};
}

Result<void> ByteRangesReader::start_part(const ContentRange& range) {
    m_range = range;
    if (range.length) {
        if (m_length && *range.length != *m_length)
            return fail(fmt::format("part {} gives the resource's length as {}, not {}", m_part, *range.length,
                                    *m_length));
        m_length = range.length;
    }
    // The part must begin where an asked range begins and end where one
    // ends, this one or a later one.
    auto by_offset = [](const ByteRange& r, std::uint64_t offset) { return r.offset < offset; };
    auto by_end = [](const ByteRange& r, std::uint64_t end) { return r.end() < end; };
    const auto first = std::lower_bound(m_asked.begin(), m_asked.end(), range.first, by_offset);
    const auto last = std::lower_bound(m_asked.begin(), m_asked.end(), range.last + 1, by_end);
    if (first == m_asked.end() || first->offset != range.first || last == m_asked.end() ||
        last->end() != range.last + 1 || last < first)
        return fail(fmt::format("part {} holds bytes {}-{}, which are not ranges asked for", m_part, range.first,
                                range.last));
    const auto from = static_cast<std::size_t>(first - m_asked.begin());
    const auto to = static_cast<std::size_t>(last - m_asked.begin());
    for (std::size_t k = from; k <= to; ++k)
        if (m_sent_by[k] != 0)
            return fail(fmt::format("part {} holds bytes {}-{}, which part {} sent already", m_part, range.first,
                                    range.last, m_sent_by[k]));
    std::fill(m_sent_by.begin() + static_cast<std::ptrdiff_t>(from), m_sent_by.begin() + static_cast<std::ptrdiff_t>(to) + 1,
              m_part);
    m_state = State::Content;
    m_at = range.first;
    m_left = range.last - range.first + 1;
    m_cursor = from;
    return {};
}

Result<void> ByteRangesReader::deliver(std::span<const std::byte> bytes) {
    std::uint64_t at = m_at;
    while (!bytes.empty()) {
        const ByteRange& asked = m_asked[m_cursor];
        if (at >= asked.end()) {
            ++m_cursor; // the part runs on to a later range, which it ends in
            continue;
        }
        // Bytes between two merged ranges are dropped.
        const bool wanted = at >= asked.offset;
        const std::uint64_t until = wanted ? asked.end() : asked.offset;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(until - at, bytes.size()));
        if (wanted)
            if (auto taken = m_sink(at, bytes.first(n)); !taken)
                return taken;
        bytes = bytes.subspan(n);
        at += n;
    }
    return {};
}

Result<void> ByteRangesReader::finish() {
    switch (m_state) {
    case State::Epilogue:
    case State::Done: break;
    case State::Preamble: return fail("the body ends before its first boundary");
    case State::Headers: return fail(fmt::format("the body ends inside the headers of part {}", m_part));
    case State::Content:
        return fail(fmt::format("the body ends {} bytes into part {} (bytes {}-{})", m_at - m_range->first, m_part,
                                m_range->first, m_range->last));
    default: return fail("the body ends before its closing boundary");
    }
    const auto missing = std::find(m_sent_by.begin(), m_sent_by.end(), 0u);
    if (missing == m_sent_by.end())
        return {};
    const ByteRange& range = m_asked[static_cast<std::size_t>(missing - m_sent_by.begin())];
    const auto more = std::count(missing + 1, m_sent_by.end(), 0u);
    return fail(fmt::format("bytes {}-{}{} were asked for and not sent", range.offset, range.end() - 1,
                            more ? fmt::format(" and {} more ranges", more) : ""));
}

} // namespace launcher
