#pragma once

// Answers to a request for several byte ranges of one resource
// (`Range: bytes=a-b,c-d`), as a launcher fetches the chunks it needs from
// the delta site's packs: a 206 whose body is multipart/byteranges (RFC
// 7233 section 4.1, boundaries as RFC 2046 section 5.1.1 has them), or a
// 206 of one range when the server sends a single part.
//
// ByteRangesReader takes the body in slices of any size, as they arrive,
// and hands each byte of the ranges asked for to a sink with its offset in
// the resource, holding no more than one header line. It takes a part's
// length from its Content-Range, so the content is never searched for the
// boundary. A part must cover whole ranges asked for, one or several
// neighbours (a server may merge them), and the bytes between merged
// ranges are dropped; parts may come in any order. Refused: a part that
// does not line up with the ranges asked for, one sent twice or
// overlapping another, a length other than the resource's, a range asked
// for and not sent, a body that ends before its closing boundary. Its
// errors are ErrorKind::Unverified: the answer is not what was asked for.
//
// No I/O; a reader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// Bytes of a resource from `offset`, `length` of them.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    std::uint64_t end() const { return offset + length; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The value of a Range header asking for `ranges`: "bytes=0-99,200-299".
std::string range_header_value(std::span<const ByteRange> ranges);

// The boundary of a Content-Type value "multipart/byteranges;
// boundary=…" (the type in any letter case, the boundary a token or a
// quoted string of 1 to 70 of RFC 2046's characters, other parameters
// skipped); nothing for another type or no valid boundary.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// A Content-Range value "bytes FIRST-LAST/LENGTH", the unit in any letter
// case, LENGTH "*" when unknown; FIRST <= LAST < LENGTH.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> length{};

    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

class ByteRangesReader {
public:
    // Takes the bytes at `offset` of the resource, in order within a part.
    // Its error ends the body.
    using Sink = std::function<Result<void>(std::uint64_t offset, std::span<const std::byte> bytes)>;

    // A multipart/byteranges body with `boundary` (byteranges_boundary),
    // answering a request for `asked`: ranges in increasing order, none
    // empty, none touching the next (a request merges those). `length`:
    // the resource's size, when known.
    ByteRangesReader(std::string boundary, std::vector<ByteRange> asked, std::optional<std::uint64_t> length,
                     Sink sink);

    // The body of a 206 of one part, whose Content-Range is `range`: held
    // to the same rules.
    static Result<ByteRangesReader> single_part(const ContentRange& range, std::vector<ByteRange> asked,
                                                std::optional<std::uint64_t> length, Sink sink);

    // The next slice of the body.
    Result<void> feed(std::span<const std::byte> bytes);

    // The body ended: fails when it ended early or left a range unsent.
    Result<void> finish();

private:
    enum class State : std::uint8_t {
        Preamble,     // before the first boundary line
        Headers,      // a part's header lines
        Content,      // a part's bytes
        Delimiter,    // the CRLF "--" boundary after a part's bytes
        BoundaryTail, // what follows a boundary on its line
        Epilogue,     // after the closing boundary: ignored
        Done,         // a single part, whole: nothing may follow
    };

    Result<void> feed_line(char c);
    Result<void> line_done(std::string_view line);
    Result<void> header_line(std::string_view line);
    Result<void> start_part(const ContentRange& range);
    Result<void> deliver(std::span<const std::byte> bytes);
    Result<void> fail(std::string message) const;

    std::string m_boundary_line; // "--" boundary
    std::string m_delimiter;     // CRLF "--" boundary
    std::vector<ByteRange> m_asked;
    std::optional<std::uint64_t> m_length;
    Sink m_sink;

    State m_state = State::Preamble;
    std::string m_line;               // the line being read, up to its cap
    std::uint64_t m_line_bytes = 0;   // its length, even past the cap
    std::uint64_t m_section_bytes = 0; // of the preamble, or of the part's headers
    std::size_t m_matched = 0;        // of m_delimiter
    std::uint32_t m_part = 0;         // parts begun, from 1
    std::optional<ContentRange> m_range; // the part's, once its headers gave it
    std::uint64_t m_at = 0;           // the resource offset of the part's next byte
    std::uint64_t m_left = 0;         // the part's bytes still to come
    std::size_t m_cursor = 0;         // the asked range m_at lies in or before
    std::vector<std::uint32_t> m_sent_by; // per asked range, the part that sent it (0: none)
    bool m_single = false;            // the body is one part, without boundaries
};

} // namespace launcher
