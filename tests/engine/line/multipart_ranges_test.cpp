// Answers to requests for several byte ranges: multipart/byteranges bodies
// read in slices of any size, held to the ranges asked for.

#include "engine/line/multipart_ranges.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/test_bytes.h"

namespace launcher {
namespace {

// Test parts are cut from these bytes with substr, so an offset in a Content-Range is also an
// index here. The size has to stay 1000, because Part and read_whole give that as the resource's
// length by default. The fixed seed 7 is there to give the same bytes in every run.
const std::string RESOURCE = test::random_bytes(1000, 7);
// Offset and size, not first and last: {10, 11} is bytes 10 to 20, with end() at 21. The expected
// messages and IN_ORDER spell out these numbers, so a change here has to be carried through to
// them.
const std::vector<ByteRange> ASKED = {{10, 11}, {100, 50}, {500, 1}, {600, 20}};

// Both ends are inclusive, as in a Content-Range, so {10, 20} is 11 bytes. The length is text so
// that a row can give "*" or a wrong number. Lines in `headers` must end in a line break of their
// own, because body_of writes Content-Range straight after them.
struct Part {
    std::uint64_t first;
    std::uint64_t last;
    std::string length = "1000";
    std::string headers = "Content-Type: application/octet-stream\r\n";
};

// A body as nginx writes one: a line break, then each part after its
// boundary line and headers, then the closing boundary and a line break.
std::string body_of(const std::vector<Part>& parts, std::string_view boundary = "00000000000000000002",
                    std::string_view preamble = "\r\n", std::string_view epilogue = "\r\n") {
    // Each part's content ends in a line break that belongs to the next boundary line. The default
    // preamble gives the first boundary the same lead, and a row passes "" to leave it out.
    std::string out(preamble);
    for (const Part& p : parts)
        out += fmt::format("--{}\r\n{}Content-Range: bytes {}-{}/{}\r\n\r\n{}\r\n", boundary, p.headers, p.first,
                           p.last, p.length, RESOURCE.substr(p.first, p.last - p.first + 1));
    return out + fmt::format("--{}--{}", boundary, epilogue);
}

// `text` with the first `from` after `after` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to, std::string_view after = "") {
    // The search starts at the beginning of `after`, or of the whole text when `after` is empty.
    // If nothing is found, EXPECT_NE records it and replace then throws for the npos position, so
    // a mistyped row cannot pass with its body unchanged.
    const std::size_t at = text.find(from, text.find(after));
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The ranges of ASKED with inclusive ends: {100, 50} there is {100, 149} here, and the single byte
// {500, 1} is {500, 500}.
const std::vector<Part> IN_ORDER = {{10, 20}, {100, 149}, {500, 500}, {600, 619}};

// What a reader handed its sink: each asked byte once, nothing else.
class Received {
public:
    // The sink keeps a pointer to this object, so a Received must outlive its reader. The tests
    // declare it first for that reason.
    ByteRangesReader::Sink sink() {
        return [this](std::uint64_t offset, std::span<const std::byte> bytes) -> Result<void> {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const std::uint64_t at = offset + i;
                auto in = [at](const ByteRange& r) { return at >= r.offset && at < r.end(); };
                // The range check comes first and short-circuits: an offset past the resource is
                // in no asked range, so it is refused before m_seen is indexed with it.
                if (std::none_of(ASKED.begin(), ASKED.end(), in) || m_seen[at])
                    return Error::msg(fmt::format("byte {} handed over unasked or twice", at));
                m_seen[at] = true;
                m_got[at] = static_cast<char>(bytes[i]);
            }
            return {};
        };
    }

    // Whether every asked byte came, as the resource holds it.
    bool complete() const {
        // Asked bytes are enough to look at here, since the sink has already refused any others.
        // This catches bytes that never came and bytes delivered under the wrong offset.
        for (const ByteRange& r : ASKED)
            for (std::uint64_t at = r.offset; at < r.end(); ++at)
                if (!m_seen[at] || m_got[at] != RESOURCE[at])
                    return false;
        return true;
    }

private:
    // Both are sized for the whole resource up front, so parts can arrive in any order and each
    // byte is stored at its own offset.
    std::vector<bool> m_seen = std::vector<bool>(RESOURCE.size());
    std::string m_got = std::string(RESOURCE.size(), '\0');
};

// The span does not own the bytes: the text must live until the feed that reads it returns.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Feeds `body` in slices cut by `next_size`, then ends it.
Result<void> read_body(ByteRangesReader& reader, std::string_view body, const std::function<std::size_t()>& next_size) {
    // next_size must give at least 1, or the loop would never end; min trims the last slice to
    // what is left. An empty body feeds nothing and goes straight to finish, which is how the
    // "nothing" row gets its error. After a failed feed, finish is not called.
    while (!body.empty()) {
        const std::size_t n = std::min(body.size(), next_size());
        if (auto fed = reader.feed(bytes_of(body.substr(0, n))); !fed)
            return fed;
        body.remove_prefix(n);
    }
    return reader.finish();
}

Result<void> read_whole(std::string_view body, Received& received, std::string boundary = "00000000000000000002",
                        std::optional<std::uint64_t> length = 1000) {
    ByteRangesReader reader(std::move(boundary), ASKED, length, received.sink());
    // The lambda sees this function's `body`, not the copy that read_body shortens, so the first
    // slice is the whole text and the reader gets everything in one feed.
    return read_body(reader, body, [&] { return body.size(); });
}

// Slices of one byte put a cut at every position, including inside boundaries, line breaks and
// headers. The random slices of 1 to 90 bytes then mix cuts within a line with slices that span
// several lines. The seed is fixed, so a failing trial number can be run again.
TEST(ByteRangesReader, ReadsABodyFedInSlicesOfAnySize) {
    const std::string body = body_of(IN_ORDER);
    {
        Received received;
        ByteRangesReader reader("00000000000000000002", ASKED, 1000, received.sink());
        auto read = read_body(reader, body, [] { return std::size_t{1}; });
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_TRUE(received.complete());
    }
    std::mt19937 random(34);
    for (int trial = 0; trial < 200; ++trial) {
        // Each trial needs a fresh Received: the flags of an earlier one would make the sink
        // refuse the same bytes as sent twice.
        Received received;
        ByteRangesReader reader("00000000000000000002", ASKED, 1000, received.sink());
        auto read = read_body(reader, body, [&] { return std::size_t{1} + random() % 90; });
        ASSERT_TRUE(read) << "trial " << trial << ": " << read.error().full();
        EXPECT_TRUE(received.complete()) << "trial " << trial;
    }
}

TEST(ByteRangesReader, TakesWhatServersMaySend) {
    struct Row {
        const char* name;
        std::string body;
        std::string boundary = "00000000000000000002";
    };
    // Part holds `length` before `headers`, so a row that changes the headers alone has to give
    // the length too; this fills it in.
    auto part = [](std::uint64_t first, std::uint64_t last, std::string headers) {
        return Part{first, last, "1000", std::move(headers)};
    };
    // In the merged row the reader has to drop bytes 21-99 itself, as the sink would refuse them.
    // The preamble row holds a line that starts like the boundary but goes on with another digit,
    // which must not open a part. In the last row the boundary is the text of bytes 10-20, so the
    // first part's content equals it; without the leading dashes it must pass as content.
    const Row rows[] = {
        {"parts in another order", body_of({{600, 619}, {10, 20}, {500, 500}, {100, 149}})},
        {"neighbours merged in one part, the bytes between dropped", body_of({{10, 149}, {500, 619}})},
        {"no line break before the first boundary, none after the last", body_of(IN_ORDER, "00000000000000000002", "", "")},
        {"a preamble and an epilogue",
         body_of(IN_ORDER, "00000000000000000002", "This is a multipart message.\r\n--000000000000000000023\r\n",
                 "\r\nthe end\r\n")},
        {"an unknown length", body_of({{10, 20, "*"}, {100, 149, "*"}, {500, 500}, {600, 619, "*"}})},
        {"headers in any letter case, no Content-Type",
         replaced(body_of({part(10, 20, ""), {100, 149}, {500, 500}, {600, 619}}), "Content-Range", "cOnTeNt-RaNgE")},
        {"bare line feeds in the headers",
         "--B\nContent-Range: bytes 10-20/1000\n\n" + RESOURCE.substr(10, 11) +
             "\r\n--B\nContent-Range: bytes 100-149/1000\n\n" + RESOURCE.substr(100, 50) +
             "\r\n--B\nContent-Range: bytes 500-500/1000\n\n" + RESOURCE.substr(500, 1) +
             "\r\n--B\nContent-Range: bytes 600-619/1000\n\n" + RESOURCE.substr(600, 20) + "\r\n--B--",
         "B"},
        {"padding after a boundary", replaced(body_of(IN_ORDER, "b"), "--b\r\n", "--b \t\r\n"), "b"},
        {"content holding the boundary",
         "--" + RESOURCE.substr(10, 11) + "\r\nContent-Range: bytes 10-20/1000\r\n\r\n" + RESOURCE.substr(10, 11) +
             "\r\n--" + RESOURCE.substr(10, 11) + "\r\nContent-Range: bytes 100-619/1000\r\n\r\n" +
             RESOURCE.substr(100, 520) + "\r\n--" + RESOURCE.substr(10, 11) + "--",
         RESOURCE.substr(10, 11)},
    };
    for (const Row& row : rows) {
        Received received;
        auto read = read_whole(row.body, received, row.boundary);
        ASSERT_TRUE(read) << row.name << ": " << read.error().full();
        EXPECT_TRUE(received.complete()) << row.name;
    }
}

// Each body is refused at its first fault, with parts counted from 1. The row with bytes 0-9 also
// lacks three ranges, yet the message names part 2, because missing ranges are reported only at
// the end of the body.
TEST(ByteRangesReader, RefusesAnswersThatAreNotWhatWasAsked) {
    struct Row {
        const char* name;
        std::string body;
        std::string message;
    };
    const std::string whole = body_of(IN_ORDER);
    // The last line break followed by dashes is the one before the closing boundary, since the
    // epilogue's line break has nothing after it. Cutting there leaves the last part's content
    // whole and removes just the close.
    const std::size_t close = whole.rfind("\r\n--");
    // The size rows each aim at one limit. The 2000-byte header line is under 8192, so it meets
    // the 1024-byte line limit; the 9000 bytes have no line end and meet the limit on the headers
    // as a whole. In "ranges not sent", 10-20 is named and the other two, 100-149 and 600-619, are
    // counted.
    const Row rows[] = {
        {"a part outside the ranges", body_of({{10, 20}, {0, 9}}), "part 2 holds bytes 0-9, which are not ranges asked for"},
        {"a part inside a range", body_of({{10, 20}, {101, 149}}),
         "part 2 holds bytes 101-149, which are not ranges asked for"},
        {"a part shorter than its range", body_of({{10, 20}, {100, 148}}),
         "part 2 holds bytes 100-148, which are not ranges asked for"},
        {"a part past the last range", body_of({{600, 620}}), "part 1 holds bytes 600-620, which are not ranges asked for"},
        {"a part sent twice", body_of({{10, 20}, {100, 149}, {10, 20}}),
         "part 3 holds bytes 10-20, which part 1 sent already"},
        {"parts overlapping", body_of({{100, 149}, {10, 149}}), "part 2 holds bytes 10-149, which part 1 sent already"},
        {"a range not sent", body_of({{10, 20}, {500, 500}, {600, 619}}), "bytes 100-149 were asked for and not sent"},
        {"ranges not sent", body_of({{500, 500}}), "bytes 10-20 and 2 more ranges were asked for and not sent"},
        {"another length", body_of({{10, 20}, {100, 149, "1001"}}), "part 2 gives the resource's length as 1001, not 1000"},
        {"no Content-Range", "--00000000000000000002\r\nContent-Type: x\r\n\r\nabc",
         "part 1 has no Content-Range"},
        {"two Content-Ranges", body_of({{10, 20, "1000", "Content-Range: bytes 10-20/1000\r\n"}}),
         "part 1 has two Content-Range headers"},
        {"a Content-Range of another unit", replaced(body_of({{10, 20}}), "bytes 10", "items 10"),
         "part 1 has a Content-Range \"items 10-20/1000\" that is not bytes FIRST-LAST/LENGTH"},
        {"a Content-Range past the length", body_of({{10, 20, "20"}}),
         "part 1 has a Content-Range \"bytes 10-20/20\" that is not bytes FIRST-LAST/LENGTH"},
        {"a part longer than its Content-Range", replaced(whole, "\r\n--", "x\r\n--", "bytes 10-20"),
         "part 1 (bytes 10-20) is not followed by a boundary"},
        {"a boundary followed by other text",
         replaced(whole, "--00000000000000000002\r\n", "--00000000000000000002x\r\n", "bytes 10-20"),
         "the boundary after part 1 is followed by \"x\""},
        {"no closing boundary", whole.substr(0, close), "the body ends before its closing boundary"},
        {"cut inside a part", whole.substr(0, whole.find(RESOURCE.substr(100, 50)) + 7),
         "the body ends 7 bytes into part 2 (bytes 100-149)"},
        {"cut inside the headers", whole.substr(0, whole.find("Content-Range: bytes 100")),
         "the body ends inside the headers of part 2"},
        {"nothing", "", "the body ends before its first boundary"},
        {"another boundary", body_of(IN_ORDER, "00000000000000000003"), "the body ends before its first boundary"},
        {"headers without end", "--00000000000000000002\r\n" + std::string(9000, 'h'),
         "the headers of part 1 run past 8192 bytes"},
        {"a header line too long",
         "--00000000000000000002\r\nX: " + std::string(2000, 'h') + "\r\n",
         "part 1 has a line of more than 1024 bytes"},
        {"no boundary at all", std::string(70000, 'p'), "the body runs past 65536 bytes without a boundary"},
    };
    for (const Row& row : rows) {
        Received received;
        auto read = read_whole(row.body, received);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().full(), row.message) << row.name;
        // The kind matters beyond the message: is_transient answers false for Unverified, so such
        // an answer does not count as a passing fault.
        EXPECT_EQ(read.error().kind(), ErrorKind::Unverified) << row.name;
    }
}

TEST(ByteRangesReader, LearnsTheLengthFromItsFirstPartWhenNotTold) {
    Received received;
    // With no length given, the 1000 of part 1 becomes the one to match. Bytes 100-149 fit within
    // 999, so part 2 is well formed by itself and fails on the disagreement alone.
    auto read = read_whole(body_of({{10, 20, "1000"}, {100, 149, "999"}}), received, "00000000000000000002", std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), "part 2 gives the resource's length as 999, not 1000");
}

TEST(ByteRangesReader, StopsAtTheSinksError) {
    ByteRangesReader reader("00000000000000000002", ASKED, 1000,
                            [](std::uint64_t offset, std::span<const std::byte>) -> Result<void> {
                                // Part 1 (bytes 10-20) goes through and part 2 starts at 100, so
                                // the error comes from the middle of a feed, and feed must hand it
                                // back unchanged.
                                if (offset >= 100)
                                    return Error::msg("disk full");
                                return {};
                            });
    EXPECT_EQ(reader.feed(bytes_of(body_of(IN_ORDER))).error().full(), "disk full");
}

TEST(ByteRangesReader, ReadsASinglePartAnswer) {
    const std::vector<ByteRange> asked = {{100, 50}};
    std::string got;
    auto sink = [&](std::uint64_t offset, std::span<const std::byte> bytes) -> Result<void> {
        // Slices must arrive in order and without gaps: after 3 bytes the next offset is 103. The
        // check counts from `got`, so `got` has to be cleared before another reader uses this
        // sink.
        EXPECT_EQ(offset, 100 + got.size());
        got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    const std::string content = RESOURCE.substr(100, 50);
    {
        // Here the body is the bare content, with no boundaries or part headers; the range comes
        // from the answer's own Content-Range, passed in as first, last and length.
        auto reader = ByteRangesReader::single_part({100, 149, 1000}, asked, 1000, sink);
        ASSERT_TRUE(reader) << reader.error().full();
        auto read = read_body(*reader, content, [] { return std::size_t{3}; });
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_EQ(got, content);
    }
    got.clear();
    auto longer = ByteRangesReader::single_part({100, 149, 1000}, asked, 1000, sink);
    // The 51st byte fails in feed, without waiting for finish.
    EXPECT_EQ(longer->feed(bytes_of(content + "x")).error().full(), "the body holds more bytes than its Content-Range says");
    got.clear();
    auto shorter = ByteRangesReader::single_part({100, 149, 1000}, asked, 1000, sink);
    // A short body cannot be told from one still arriving, so feed accepts 49 of the 50 bytes and
    // the lack shows in finish.
    EXPECT_TRUE(shorter->feed(bytes_of(content.substr(0, 49))));
    EXPECT_EQ(shorter->finish().error().full(), "the body ends 49 bytes into part 1 (bytes 100-149)");
    // A range or length that does not match what was asked fails on creation, before any of the
    // body is read.
    EXPECT_EQ(ByteRangesReader::single_part({100, 148, 1000}, asked, 1000, sink).error().full(),
              "part 1 holds bytes 100-148, which are not ranges asked for");
    EXPECT_EQ(ByteRangesReader::single_part({100, 149, 2000}, asked, 1000, sink).error().full(),
              "part 1 gives the resource's length as 2000, not 1000");
}

TEST(ByteRanges, ReadsTheBoundaryOfAByterangesType) {
    struct Row {
        const char* name;
        std::string content_type;
        std::optional<std::string> boundary;
    };
    // In the quoted rows a backslash stands for the character after it: "a b\:c" gives a b:c,
    // while "a\"b" gives a quote mark, which a boundary may not contain. The 71-character row is
    // one past the longest boundary allowed.
    const Row rows[] = {
        {"nginx", "multipart/byteranges; boundary=00000000000000000002", "00000000000000000002"},
        {"any letter case, no space", "Multipart/ByteRanges;BOUNDARY=3d6b6a416f9b5", "3d6b6a416f9b5"},
        {"quoted, with a space and an escape", R"(multipart/byteranges; boundary="a b\:c")", "a b:c"},
        {"a character boundaries may not hold", R"(multipart/byteranges; boundary="a\"b")", std::nullopt},
        {"after another parameter", "multipart/byteranges; charset=x; boundary=q", "q"},
        {"another type", "multipart/mixed; boundary=q", std::nullopt},
        {"no boundary", "multipart/byteranges", std::nullopt},
        {"an empty boundary", "multipart/byteranges; boundary=\"\"", std::nullopt},
        {"a boundary of 71 characters", "multipart/byteranges; boundary=" + std::string(71, 'b'), std::nullopt},
        {"a boundary ending in a space", "multipart/byteranges; boundary=\"ab \"", std::nullopt},
        {"an unclosed quote", "multipart/byteranges; boundary=\"ab", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(byteranges_boundary(row.content_type), row.boundary) << row.name;
}

TEST(ByteRanges, ReadsAContentRange) {
    struct Row {
        std::string_view value;
        std::optional<ContentRange> range;
    };
    // The last byte must be below the length, so 0-10/10 is refused and 0-9/10 is not. The same
    // rule makes UINT64_MAX - 1 the highest last byte under a length of UINT64_MAX. The number
    // 18446744073709551616 is one more than 64 bits hold and must be refused, not wrapped to 0,
    // even when the length is unknown.
    const Row rows[] = {
        {"bytes 0-9/10", ContentRange{0, 9, 10}},
        {"Bytes 5-5/*", ContentRange{5, 5, std::nullopt}},
        {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, UINT64_MAX - 1, UINT64_MAX}},
        {"bytes 9-0/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"bytes -5/10", std::nullopt},
        {"bytes 0-+5/10", std::nullopt},
        {"bytes */10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"bytes 0-9/10x", std::nullopt},
        {"bytes 0-18446744073709551616/*", std::nullopt},
        {"items 0-9/10", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(parse_content_range(row.value), row.range) << row.value;
    // The request side turns offset and size into inclusive ends: {10, 11} becomes 10-20, since 10
    // + 11 - 1 = 20, and {500, 1} becomes 500-500.
    EXPECT_EQ(range_header_value(ASKED), "bytes=10-20,100-149,500-500,600-619");
}

} // namespace
} // namespace launcher
