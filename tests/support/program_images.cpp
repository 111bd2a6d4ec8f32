// Building minimal PE and ELF files byte by byte.

#include "support/program_images.h"

#include <string_view>

namespace launcher::test {

namespace {

// Little-endian writes into a file image that grows as needed.
class Image {
public:
    // Writes the lowest byte first, so 0x20b in two bytes gives 0b 02. Bytes not written stay
    // zero, and both builders rely on that for the fields, terminators and padding they skip.
    void put(std::size_t at, std::uint64_t value, std::size_t width) {
        reserve(at + width);
        for (std::size_t i = 0; i < width; ++i)
            m_bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    void u16(std::size_t at, std::uint16_t v) { put(at, v, 2); }
    void u32(std::size_t at, std::uint32_t v) { put(at, v, 4); }
    void u64(std::size_t at, std::uint64_t v) { put(at, v, 8); }
    void text(std::size_t at, std::string_view t) {
        reserve(at + t.size());
        m_bytes.replace(at, t.size(), t);
    }
    void reserve(std::size_t size) {
        if (m_bytes.size() < size)
            m_bytes.resize(size, '\0');
    }
    std::string take() { return std::move(m_bytes); }

private:
    std::string m_bytes;
};

} // namespace

std::string windows_program(std::optional<std::array<std::uint16_t, 4>> version, std::uint16_t machine) {
    using L = WindowsProgramLayout;
    Image pe;
    pe.text(0, "MZ");
    pe.u32(0x3c, L::PE_HEADER);
    pe.text(L::PE_HEADER, std::string_view("PE\0\0", 4));
    // The offsets must agree with WindowsProgramLayout: 0x40 + 4 gives 0x44, the 20-byte COFF
    // header ends at 0x58, and 0xf0 more bytes reach the section table at 0x148.
    const std::size_t coff = L::PE_HEADER + 4;
    pe.u16(coff, machine);
    pe.u16(coff + 2, 1);      // one section
    pe.u16(coff + 16, 0xf0);  // the optional header's size: PE32+ with 16 directories
    pe.u16(coff + 18, 0x22);  // executable, large addresses
    pe.u16(L::OPTIONAL_HEADER, 0x20b);
    pe.u32(L::OPTIONAL_HEADER + 108, 16);

    // The section is mapped at 0x1000 but lies at 0x200 in the file, so RVA 0x1058 is file offset
    // 0x258.
    constexpr std::uint32_t RVA = 0x1000;
    constexpr std::uint32_t RESOURCES_SIZE = 0x58 + 92;
    const std::size_t section = L::SECTION_TABLE;
    pe.text(section, ".rsrc");
    pe.u32(section + 8, RESOURCES_SIZE);
    pe.u32(section + 12, RVA);
    pe.u32(section + 16, 0x200); // its size in the file
    pe.u32(section + 20, L::RESOURCES);
    pe.reserve(L::RESOURCES + 0x200);
    // The zero-filled .rsrc section stays in the file, but its entry among the data directories is
    // left zero.
    if (!version)
        return pe.take();
    pe.u32(L::RESOURCE_DIRECTORY_ENTRY, RVA);
    pe.u32(L::RESOURCE_DIRECTORY_ENTRY + 4, RESOURCES_SIZE);

    // Three directories of one entry each: type RT_VERSION, name 1,
    // language 0x409; then the data entry.
    const std::size_t root = L::RESOURCES;
    // A directory is a 16-byte header plus one 8-byte entry, 0x18 in all, which puts the three at
    // 0, 0x18 and 0x30 and the data entry at 0x48. The high bit marks a target that is another
    // directory. Targets count from the resource root, while the data entry holds an RVA.
    auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
        pe.u16(at + 14, 1);
        pe.u32(at + 16, id);
        pe.u32(at + 20, target);
    };
    directory(root, 16, 0x8000'0000u | 0x18);
    directory(root + 0x18, 1, 0x8000'0000u | 0x30);
    directory(root + 0x30, 0x409, 0x48);
    pe.u32(L::DATA_ENTRY, RVA + 0x58);
    pe.u32(L::DATA_ENTRY + 4, 92);

    const std::size_t info = L::VERSION_INFO;
    // 6 bytes of header and 30 of key with its terminator make 36, padded to 40; 52 bytes of fixed
    // info bring it to 92.
    pe.u16(info, 92); // the block's length: header, key, padding, fixed info
    pe.u16(info + 2, 52);
    const std::u16string_view key = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i)
        pe.u16(info + 6 + 2 * i, key[i]);
    const std::size_t fixed = L::FIXED_FILE_INFO;
    const auto& v = *version;
    pe.u32(fixed, 0xfeef04bd);
    pe.u32(fixed + 4, 0x10000);
    pe.u32(fixed + 8, std::uint32_t{v[0]} << 16 | v[1]);
    pe.u32(fixed + 12, std::uint32_t{v[2]} << 16 | v[3]);
    pe.u32(fixed + 16, std::uint32_t{v[0]} << 16 | v[1]);
    pe.u32(fixed + 20, std::uint32_t{v[2]} << 16 | v[3]);
    pe.u32(fixed + 24, 0x3f);
    pe.u32(fixed + 32, 0x40004); // VOS_NT_WINDOWS32
    pe.u32(fixed + 36, 1);       // VFT_APP
    return pe.take();
}

std::string linux_program(std::optional<std::string> version, std::uint16_t machine) {
    Image elf;
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // escape.
    elf.text(0, "\x7f" "ELF");
    elf.put(4, 2, 1); // 64-bit
    elf.put(5, 1, 1); // little-endian
    elf.put(6, 1, 1);
    elf.u16(16, 2); // an executable
    elf.u16(18, machine);
    elf.u32(20, 1);
    elf.u16(0x34, 64);

    auto align = [](std::size_t n) { return (n + 3) / 4 * 4; };
    std::size_t at = 64;
    // Appends a note at `at` and moves `at` past it; the stored sizes leave out the padding. With
    // version "1.2.3", 12 bytes of header, 8 of name and 6 of text padded to 8 move it from 100 to
    // 128.
    auto note = [&](std::string_view name, std::uint32_t type, std::string_view desc) {
        elf.u32(at, static_cast<std::uint32_t>(name.size() + 1));
        elf.u32(at + 4, static_cast<std::uint32_t>(desc.size()));
        elf.u32(at + 8, type);
        elf.text(at + 12, name);
        const std::size_t desc_at = at + 12 + align(name.size() + 1);
        elf.text(desc_at, desc);
        at = desc_at + align(desc.size());
        elf.reserve(at);
    };
    note("GNU", 3, std::string(20, '\x5a')); // a build id
    if (version)
        note("korvane", 1, *version + '\0');
    const std::size_t notes_size = at - 64;

    const std::size_t table = align(at);
    elf.u64(0x28, table);
    elf.u16(0x3a, 64);
    elf.u16(0x3c, 2); // the null section and the notes
    const std::size_t notes = table + 64;
    elf.u32(notes + 4, 7); // SHT_NOTE
    elf.u64(notes + 8, 2); // allocated
    elf.u64(notes + 24, 64);
    elf.u64(notes + 32, notes_size);
    // The last field written ends at notes + 40; this fills the 64-byte section header with zeros.
    elf.reserve(notes + 64);
    return elf.take();
}

} // namespace launcher::test
