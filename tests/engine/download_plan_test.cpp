/*
 * Checks how a download is planned and what a staging folder offers a run to go on from. The table
 * test builds manifest entries, an index of chunks on disk and the staging state from short letter
 * strings, runs them through contents_of and plan_download, and turns the plan back into letters
 * to compare with the row. That test plans from values in memory alone. The second test writes
 * real staging files into a temporary folder and reads them with read_staging, whose result is the
 * same StagingHolds the table test fills by hand.
 */
#include "engine/download_plan.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "support/table_rows.h"
#include "support/temp_dir.h"

namespace launcher::download {
namespace {

using test::PrintTo; // table rows print by name

// Digests and chunks are named by a letter: the digest of 'a' is 64 a's.
std::string digest(char name) { return std::string(64, name); }

// The three sizes differ so that a total shows what was added up: 2 * COMPRESSED is 80 bytes of
// requests, while 2 * CHUNK is 200 bytes of file.
constexpr std::uint64_t CHUNK = 100;      // every chunk's size
constexpr std::uint64_t COMPRESSED = 40;  // and its published length
constexpr std::uint64_t WHOLE = 1000;     // a file without chunks

// With chunks the entry's size is CHUNK for each letter, so "pqq" is a 300-byte file that uses q
// twice; with none it is WHOLE.
struct FileRow {
    std::string path;
    char sha;
    std::string chunks; // by name, in order
};

// The length counts bytes of the finished file, not compressed ones: 2 * CHUNK covers a file's
// first two chunks.
struct StagedRow {
    char sha;
    std::uint64_t length;
    bool verified = false;
};

struct PlanRow {
    const char* name;
    bool chunked;
    std::vector<FileRow> files;
    std::string on_disk;            // chunks a file on disk holds
    std::vector<StagedRow> staged;  // staging files worth going on from
    std::vector<std::pair<char, std::uint64_t>> kept; // kept chunks and their lengths
    // What the plan says: each content's way in order (W fetched whole, P
    // put together, S installed from staging), each file put together's
    // pieces (d from disk, f fetched by it, s shared with an earlier fetch
    // of the run, k kept), the chunks requested in order, and the totals.
    std::string ways;
    // One string for each P in ways, so it is empty when nothing is put together. Chunks a staged
    // prefix covers have no letter: "pqrs" with 200 bytes staged leaves two pieces, for r and s.
    std::vector<std::string> pieces;
    std::string requested;
    // Counted for each file rather than each content, and not lessened by what is staged: two
    // files of one digest count twice, and 50 staged bytes of a 200-byte file still leave 200.
    std::uint64_t whole_bytes;
    // Compressed lengths of the chunks to request, each counted once however many pieces use it;
    // kept chunks add nothing.
    std::uint64_t chunk_bytes;
};

class DownloadPlanRows : public testing::TestWithParam<PlanRow> {};

// The '?' after the switch matches no row, so a way outside these three fails the comparison of
// ways.
char way_letter(const Content& content) {
    switch (way_of(content)) {
    case ContentWay::FetchedWhole:
        return 'W';
    case ContentWay::PutTogether:
        return 'P';
    case ContentWay::InstalledFromStaging:
        return 'S';
    }
    return '?';
}

TEST_P(DownloadPlanRows, SaysHowEachContentComesAndWhatCrossesTheLine) {
    const PlanRow& row = GetParam();
    // A deque, because the items point at these entries and adding to its end leaves earlier
    // elements where they are; a vector could move them and leave the pointers dangling.
    std::deque<ManifestFile> entries;
    std::vector<DownloadItem> items;
    for (const FileRow& file : row.files) {
        ManifestFile& entry = entries.emplace_back();
        entry.path = file.path;
        entry.sha256 = digest(file.sha);
        for (char chunk : file.chunks)
            entry.chunks.push_back({digest(chunk), CHUNK, COMPRESSED});
        entry.size = file.chunks.empty() ? WHOLE : CHUNK * file.chunks.size();
        items.push_back({&entry, std::filesystem::path("game") / file.path});
    }
    LocalChunks local;
    std::vector<FileChunk> found;
    // The chunks lie back to back in one old file: "pr" puts p at byte 0 and r at byte 100.
    for (std::size_t i = 0; i < row.on_disk.size(); ++i)
        found.push_back({digest(row.on_disk[i]), i * CHUNK, CHUNK});
    local.add("game/old.pak", std::move(found));
    StagingHolds holds;
    // The hash state is left fresh, as the rows compare only ways, pieces and totals, never a
    // digest.
    for (const StagedRow& staged : row.staged)
        holds.files[digest(staged.sha)] = StagedPrefix{staged.length, Sha256(), staged.verified};
    for (const auto& [chunk, length] : row.kept)
        holds.kept_chunks[digest(chunk)] = length;

    DownloadPlan plan = plan_download(contents_of(items, row.chunked), holds, local);

    std::string ways;
    for (const Content& content : plan.contents)
        ways += way_letter(content);
    EXPECT_EQ(ways, row.ways) << row.name;
    std::vector<std::string> pieces;
    for (const Assembly& assembly : plan.assemblies) {
        std::string sources;
        // A piece has a local source or a fetch, so the fetch is followed only when local is
        // unset. Comparing its first user with this content tells f from s: for "pqq" then "qr",
        // both q's of the first file are f and the q of the second is s.
        for (const Piece& piece : assembly.pieces) {
            if (piece.local)
                sources += 'd';
            else if (piece.fetch->on_disk)
                sources += 'k';
            else
                sources += piece.fetch->first_user == assembly.content ? 'f' : 's';
        }
        pieces.push_back(sources);
    }
    EXPECT_EQ(pieces, row.pieces) << row.name;
    std::string requested;
    // The digest is one letter repeated, so its first character gives back the chunk's name.
    for (const auto& fetches : plan.fetches_of)
        for (const ChunkFetch* fetch : fetches)
            requested += fetch->chunk->sha256.front();
    EXPECT_EQ(requested, row.requested) << row.name;
    EXPECT_EQ(plan.whole_bytes, row.whole_bytes) << row.name;
    EXPECT_EQ(plan.chunk_bytes, row.chunk_bytes) << row.name;
}

// In the kept-chunk row, p is kept at 40 bytes, its published length, and is used; q is kept at 39
// and is requested again along with r, giving "kff" and 80 bytes. Row names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadPlanRows,
    testing::Values(
        PlanRow{"OneDigestAtTwoPlacesIsOneContentCountedForEach",
                true, {{"a.pak", '1', ""}, {"b.pak", '2', ""}, {"c.pak", '1', ""}}, "", {}, {},
                "WW", {}, "", 3 * WHOLE, 0},
        PlanRow{"AChangedFileFetchesOnlyTheChunksNoFileOnDiskHolds",
                true, {{"a.pak", '1', "pqrs"}}, "pr", {}, {},
                "P", {"dfdf"}, "qs", 0, 2 * COMPRESSED},
        PlanRow{"AChunkTwoFilesNeedIsFetchedOnceForTheFirst",
                true, {{"a.pak", '1', "pqq"}, {"b.pak", '2', "qr"}}, "", {}, {},
                "PP", {"fff", "sf"}, "pqr", 0, 3 * COMPRESSED},
        PlanRow{"AKeptChunkOfItsLengthIsNotFetchedAgainAndOneOfAnotherIs",
                true, {{"a.pak", '1', "pqr"}}, "", {}, {{'p', COMPRESSED}, {'q', COMPRESSED - 1}},
                "P", {"kff"}, "qr", 0, 2 * COMPRESSED},
        PlanRow{"AStagedPrefixIsNeitherCopiedNorFetched",
                true, {{"a.pak", '1', "pqrs"}}, "s", {{'1', 2 * CHUNK}}, {},
                "P", {"fd"}, "r", 0, COMPRESSED},
        PlanRow{"VerifiedStagingFilesAreInstalledAndAWholeOneStillCounts",
                true, {{"a.pak", '1', "pq"}, {"b.pak", '2', ""}}, "", {{'1', 2 * CHUNK, true}, {'2', WHOLE, true}}, {},
                "SS", {}, "", WHOLE, 0},
        PlanRow{"WithoutDeltaUpdatesAFileWithChunksIsFetchedWhole",
                false, {{"a.pak", '1', "pq"}, {"b.pak", '2', ""}}, "p", {{'1', 50}}, {},
                "WW", {}, "", 2 * CHUNK + WHOLE, 0},
        PlanRow{"TheFirstEntryOfADigestSaysWhetherItIsPutTogether",
                true, {{"a.pak", '1', ""}, {"b.pak", '1', "pq"}, {"c.pak", '2', "pq"}, {"d.pak", '2', ""}}, "", {}, {},
                "WP", {"ff"}, "pq", WHOLE + 2 * CHUNK, 2 * COMPRESSED}),
    [](const auto& info) { return std::string(info.param.name); });

// What read_staging finds on disk: a staged prefix to go on from, for a file
// put together only up to its last whole chunk; a whole staging file only
// when it is the entry's; the chunks kept, by their files' names.
TEST(ReadStaging, FindsWhatARunCanGoOnFrom) {
    test::TempDir game;
    // As long as each entry's size, so a staging file holding all of it has the right length and
    // only its digest can tell whether it is the entry's.
    const std::string body(300, 'x');
    auto sha_of = [](std::string_view text) {
        Sha256 sha;
        sha.update(text);
        return sha;
    };
    std::deque<ManifestFile> entries;
    auto entry = [&](std::string path, std::uint64_t size, std::string sha, std::size_t chunks) {
        ManifestFile& made = entries.emplace_back();
        made.path = std::move(path);
        made.size = size;
        made.sha256 = std::move(sha);
        // Chunks are named from p upwards, so the file with three has p, q and r, the names used
        // for the kept chunks below.
        for (std::size_t i = 0; i < chunks; ++i)
            made.chunks.push_back({digest(static_cast<char>('p' + i)), CHUNK, COMPRESSED});
        return &made;
    };
    std::vector<DownloadItem> items{
        {entry("resumed.pak", 300, digest('1'), 0), game / "resumed.pak"},
        {entry("assembled.pak", 300, digest('2'), 3), game / "assembled.pak"},
        {entry("whole.pak", 300, sha_of(body).finish_hex(), 0), game / "whole.pak"},
        {entry("wrong.pak", 300, digest('4'), 0), game / "wrong.pak"},
        {entry("fresh.pak", 300, digest('5'), 0), game / "fresh.pak"},
    };
    const auto staging = game.path() / ".launcher-patch";
    // Both prefixes are 150 bytes, a chunk and a half: the file without chunks goes on from 150,
    // the one with chunks from 100.
    game.write(".launcher-patch/" + digest('1') + ".part", body.substr(0, 150));
    game.write(".launcher-patch/" + digest('2') + ".part", body.substr(0, 150));
    game.write(".launcher-patch/" + items[2].entry->sha256 + ".part", body);
    game.write(".launcher-patch/" + digest('4') + ".part", body);
    game.write(".launcher-patch/chunks/" + digest('p') + ".zst", std::string(COMPRESSED, 'c'));
    // Neither this temporary name nor the folder named like a chunk below may count as kept; only
    // p is a plain file with the final name.
    game.write(".launcher-patch/chunks/" + digest('q') + ".zst.tmp", std::string(COMPRESSED, 'c'));
    std::filesystem::create_directories(staging / "chunks" / (digest('r') + ".zst"));

    auto [sender, receiver] = make_channel<PatchEvent>();
    ProgressReporter reporter(std::move(sender));
    CancelFlag cancel;
    Phase phase{cancel, staging, reporter};
    auto holds = read_staging(contents_of(items, true), phase);
    ASSERT_TRUE(holds) << holds.error().full();

    struct Expected {
        const char* name;
        std::string sha;
        std::uint64_t length;
        bool verified;
        std::string digest_of; // the bytes hashed
    };
    const Expected expected[] = {
        {"a prefix of a file fetched whole", digest('1'), 150, false, body.substr(0, 150)},
        {"a prefix of a file put together, to its last whole chunk", digest('2'), 100, false, body.substr(0, 100)},
        {"the entry's whole file", items[2].entry->sha256, 300, true, body},
    };
    // The hash state must cover exactly the bytes that length states, or a resumed file would end
    // with the wrong digest. It is finished on a copy, so the stored state stays open.
    for (const Expected& row : expected) {
        auto found = holds->files.find(row.sha);
        ASSERT_NE(found, holds->files.end()) << row.name;
        EXPECT_EQ(found->second.length, row.length) << row.name;
        EXPECT_EQ(found->second.verified, row.verified) << row.name;
        EXPECT_EQ(Sha256(found->second.sha).finish_hex(), sha_of(row.digest_of).finish_hex()) << row.name;
    }
    // The exact count also shows that fresh.pak, which has no staging file, gets no entry.
    EXPECT_EQ(holds->files.size(), std::size(expected)) << "a whole file of other bytes is of no use";
    EXPECT_EQ(holds->kept_chunks, (std::unordered_map<std::string, std::uint64_t>{{digest('p'), COMPRESSED}}));
}

} // namespace
} // namespace launcher::download
