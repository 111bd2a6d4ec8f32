// Content-defined groups of chunks: the rule, the identity digest, and
// what an edit changes.

#include "engine/delta/delta_grouping.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_bytes.h"

namespace launcher {
namespace {

// A digest whose first 8 bytes read v, little-endian; `fill` for the rest.
Sha256Digest digest_reading(std::uint64_t v, std::uint8_t fill = 0xee) {
    Sha256Digest d{};
    d.fill(fill);
    for (std::size_t i = 0; i < 8; ++i)
        d[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return d;
}

Sha256Digest digest_of(std::string_view text) { return sha256_of(std::as_bytes(std::span(text.data(), text.size()))); }

TEST(ChunkGrouper, EndsGroupsWhereTheRuleSays) {
    struct Row {
        const char* name;
        GroupLimits limits;
        std::size_t chunks;
        std::vector<std::size_t> cutting; // positions of digests with v % avg == 0
        std::vector<std::uint32_t> groups;
    };
    const Row rows[] = {
        {"a cut after min", {4, 8, 32}, 12, {6}, {7, 5}},
        {"v = 8 cuts too, v = 9 does not", {4, 8, 32}, 12, {}, {12}},
        {"no cut before min", {4, 8, 32}, 12, {1, 2, 9}, {10, 2}},
        {"a cut at min exactly", {4, 8, 32}, 10, {3}, {4, 6}},
        {"max without a cut", {4, 8, 32}, 70, {}, {32, 32, 6}},
        {"the last chunk cutting leaves nothing behind", {4, 8, 32}, 8, {7}, {8}},
        {"min of one", {1, 8, 32}, 3, {0, 1, 2}, {1, 1, 1}},
    };
    for (const Row& row : rows) {
        ChunkGrouper grouper(row.limits);
        std::vector<std::uint32_t> groups;
        std::uint64_t bytes = 0;
        for (std::size_t c = 0; c < row.chunks; ++c) {
            const bool cuts = std::find(row.cutting.begin(), row.cutting.end(), c) != row.cutting.end();
            // v multiple of avg, or v = avg + 1, which is not.
            const std::uint64_t v = cuts ? row.limits.avg * (c + 1) : row.limits.avg + 1;
            if (auto group = grouper.add(digest_reading(v), 100 + c)) {
                groups.push_back(group->chunks);
                bytes += group->bytes;
            }
        }
        if (auto last = grouper.finish()) {
            groups.push_back(last->chunks);
            bytes += last->bytes;
        }
        EXPECT_EQ(groups, row.groups) << row.name;
        EXPECT_EQ(bytes, 100 * row.chunks + row.chunks * (row.chunks - 1) / 2) << row.name;
        EXPECT_FALSE(grouper.finish()) << row.name;
    }
}

TEST(ChunkGrouper, ReadsTheDigestsFirstEightBytesLittleEndian) {
    const GroupLimits limits{1, 256, 1000};
    // Bytes 00 01 00 00 00 00 00 01: a multiple of 256 read little-endian,
    // 2^48 + 1 read big-endian; and the other way round.
    EXPECT_TRUE(ends_group(digest_reading(0x0100000000000100), 1, limits));
    EXPECT_FALSE(ends_group(digest_reading(0x0000000000000001), 1, limits));
    // The bytes after the eighth count for nothing.
    EXPECT_TRUE(ends_group(digest_reading(0x0100000000000100, 0x01), 1, limits));
    EXPECT_FALSE(ends_group(digest_reading(0x01, 0x00), 1, limits));
}

TEST(GroupIdentity, IsTheDigestOfEachChunksDigestAndSize) {
    const Sha256Digest a = digest_reading(0x0123456789abcdef, 0x11);
    const Sha256Digest b = digest_reading(42, 0x22);
    std::string message;
    for (auto [d, size] : {std::pair{a, std::uint64_t{65536}}, std::pair{b, std::uint64_t{0x0102030405060708}}}) {
        message.append(reinterpret_cast<const char*>(d.data()), d.size());
        for (int i = 0; i < 8; ++i)
            message.push_back(static_cast<char>(size >> (8 * i)));
    }
    GroupIdentity identity;
    identity.add(a, 65536);
    identity.add(b, 0x0102030405060708);
    EXPECT_EQ(digest_hex(identity.finish()), test::sha256_hex(message));
    // And starts again.
    EXPECT_EQ(digest_hex(identity.finish()), test::sha256_hex(""));
}

// The groups of a chunk sequence, by identity; a chunk's size goes with
// its content, as a real chunk's does.
std::vector<GroupCut> groups_of(const std::vector<Sha256Digest>& chunks, const GroupLimits& limits) {
    ChunkGrouper grouper(limits);
    std::vector<GroupCut> groups;
    for (std::size_t c = 0; c < chunks.size(); ++c)
        if (auto group = grouper.add(chunks[c], 16384 + chunks[c][31]))
            groups.push_back(*group);
    if (auto last = grouper.finish())
        groups.push_back(*last);
    return groups;
}

TEST(ChunkGrouper, AnEditChangesTheGroupOrTwoAroundIt) {
    std::vector<Sha256Digest> chunks;
    for (int c = 0; c < 10000; ++c)
        chunks.push_back(digest_of(test::random_bytes(16, c)));
    const auto before = groups_of(chunks, DEFAULT_GROUP_LIMITS);
    std::set<Sha256Digest> known;
    std::uint64_t total = 0;
    for (const GroupCut& group : before) {
        known.insert(group.identity);
        total += group.chunks;
        EXPECT_LE(group.chunks, DEFAULT_GROUP_LIMITS.max);
    }
    ASSERT_EQ(total, chunks.size());
    // About min - 1 + avg chunks a group.
    EXPECT_GT(before.size(), 10000u / 100);
    EXPECT_LT(before.size(), 10000u / 60);

    struct Row {
        const char* name;
        std::function<void(std::vector<Sha256Digest>&)> edit;
    };
    const Sha256Digest other = digest_of("an edit");
    const Row rows[] = {
        {"a chunk changed", [&](auto& c) { c[5000] = other; }},
        {"chunks inserted", [&](auto& c) { c.insert(c.begin() + 5000, 3, other); }},
        {"chunks removed", [&](auto& c) { c.erase(c.begin() + 5000, c.begin() + 5002); }},
        {"the first chunk changed", [&](auto& c) { c[0] = other; }},
    };
    for (const Row& row : rows) {
        auto edited = chunks;
        row.edit(edited);
        std::size_t changed = 0;
        for (const GroupCut& group : groups_of(edited, DEFAULT_GROUP_LIMITS))
            changed += known.count(group.identity) == 0;
        EXPECT_GE(changed, 1u) << row.name;
        EXPECT_LE(changed, 2u) << row.name;
    }
}

TEST(GroupLimits, TakesOnlyLimitsTheRuleCanUse) {
    EXPECT_TRUE(valid_group_limits(DEFAULT_GROUP_LIMITS));
    EXPECT_TRUE(valid_group_limits({1, 1, 1}));
    EXPECT_TRUE(valid_group_limits({16, 64, MAX_GROUP_CHUNKS}));
    for (GroupLimits bad : {GroupLimits{0, 64, 256}, GroupLimits{16, 0, 256}, GroupLimits{300, 64, 256},
                            GroupLimits{16, 512, 256}, GroupLimits{16, 64, MAX_GROUP_CHUNKS + 1}})
        EXPECT_FALSE(valid_group_limits(bad)) << bad.min << "/" << bad.avg << "/" << bad.max;
}

} // namespace
} // namespace launcher
