#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace launcher::test {

std::filesystem::path make_temp_folder(std::string_view prefix) {
    // create_directory fails on a name that exists, so the folder is ours
    // alone, as with mkdtemp (which Windows lacks).
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unsigned value = seed ^ (counter++ * 2654435761u);
        std::string name(prefix);
        name += '-';
        for (int i = 0; i < 6; ++i, value /= 36)
            name += "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec))
            return base / name;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::TempDir() : m_path(make_temp_folder("launcher-test")) {}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without write permission behind.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    // increment(ec), not ++: a program a test started may still be changing
    // the folder, and the throwing form would end the test process.
    std::filesystem::recursive_directory_iterator it(m_path, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
    return write_file(m_path / rel, content);
}

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace launcher::test
