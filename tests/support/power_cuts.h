#pragma once

// A model of power cuts under a folder: every flush the launcher asks of
// the file layer (platform/file.h's fault hook sees each) is a moment a
// power cut may follow, and the folder's tree is recorded at each one.
// What survives a cut right after a flush, in two models:
//
// - journal: any flush commits every change made before it (a journalling
//   file system's commit, which a folder's or a file's flush forces);
// - strict: each folder's names survive as they were at its own last
//   flush; a folder never flushed keeps the names it had before, none when
//   it is new. A rename between two folders is thus two changes, each
//   durable only with its own folder.
//
// File contents are taken as they were at the flush that made their names
// durable (the launcher flushes contents before it names them). One
// PowerCuts at a time: it owns the file layer's fault hook while it lives.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace launcher::test {

// A tree: each path below the root (generic form, "a/b.bin") with its
// content's SHA-256, or "/" for a folder.
using Tree = std::map<std::string, std::string>;

class PowerCuts {
public:
    // Records the tree below `root` as the state before the run.
    explicit PowerCuts(std::filesystem::path root);
    ~PowerCuts();
    PowerCuts(const PowerCuts&) = delete;
    PowerCuts& operator=(const PowerCuts&) = delete;

    // The trees that survive a cut before the first flush, and right after
    // each flush since, in order; journal model first, then strict. Each
    // with a label saying which cut it is ("strict, after flush 3 of
    // /…/data").
    struct Survivor {
        std::string label;
        Tree tree;
    };
    std::vector<Survivor> survivors() const;

    // Stops recording (the destructor does too).
    void stop();

    // Called by the file layer's hook at each flush, on any thread: of the
    // folder `path`, or (of_folder false) of a file's content.
    void record(bool of_folder, const std::filesystem::path& path);

private:
    struct Flush {
        std::string folder; // relative to the root, "" the root; empty for a file's flush
        bool of_folder = false;
        Tree tree;
    };

    std::filesystem::path m_root;
    Tree m_before;
    std::vector<Flush> m_flushes;
    bool m_recording = true;
};

} // namespace launcher::test
