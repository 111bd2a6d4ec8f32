// Reading a program's platform and version from its bytes: the PE version
// resource of a Windows program, the version note of a Linux one.

#include "engine/manifest/program_file.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace launcher {

namespace {

// Little-endian reads that fail instead of reading past the end.
class Bytes {
public:
    explicit Bytes(std::span<const std::byte> bytes) : m_bytes(bytes) {}

    std::size_t size() const { return m_bytes.size(); }
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
    }
    template <typename T>
    std::optional<T> read(std::uint64_t offset) const {
        if (!holds(offset, sizeof(T)))
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= std::uint64_t{std::to_integer<std::uint8_t>(m_bytes[offset + i])} << (8 * i);
        return static_cast<T>(value);
    }
    std::string_view text(std::uint64_t offset, std::uint64_t length) const {
        if (!holds(offset, length))
            return {};
        return {reinterpret_cast<const char*>(m_bytes.data() + offset), static_cast<std::size_t>(length)};
    }

private:
    std::span<const std::byte> m_bytes;
};

Error malformed(std::string_view what) { return Error::msg(fmt::format("malformed program: {}", what)); }

// --- Windows: PE -------------------------------------------------------

constexpr std::uint32_t RT_VERSION = 16;
constexpr std::uint32_t SUBDIRECTORY = 0x8000'0000;
constexpr std::uint32_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF'04BD;
constexpr std::size_t FIXED_FILE_INFO_SIZE = 52;
constexpr std::u16string_view VERSION_INFO_KEY = u"VS_VERSION_INFO";

std::string pe_platform(std::uint16_t machine) {
    switch (machine) {
    case 0x8664: return "windows-x86_64";
    case 0x014c: return "windows-x86";
    case 0xaa64: return "windows-aarch64";
    default: return fmt::format("windows-machine-{:04x}", machine);
    }
}

struct Section {
    std::uint32_t address; // in memory, relative to the image
    std::uint32_t raw_size;
    std::uint32_t raw_offset; // in the file
};

class PeImage {
public:
    PeImage(Bytes bytes, std::vector<Section> sections) : m_bytes(bytes), m_sections(std::move(sections)) {}

    // The file offset of `length` bytes at `rva`, when the file holds them.
    std::optional<std::uint64_t> offset(std::uint64_t rva, std::uint64_t length) const {
        for (const Section& s : m_sections) {
            if (rva < s.address || rva - s.address > s.raw_size || length > s.raw_size - (rva - s.address))
                continue;
            const std::uint64_t at = std::uint64_t{s.raw_offset} + (rva - s.address);
            if (m_bytes.holds(at, length))
                return at;
        }
        return std::nullopt;
    }
    template <typename T>
    std::optional<T> read(std::uint64_t rva) const {
        auto at = offset(rva, sizeof(T));
        return at ? m_bytes.read<T>(*at) : std::nullopt;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    std::vector<Section> m_sections;
};

// The entry of a resource directory at `directory` (an RVA) with `id`, or
// its first entry when `id` is nothing: the entry's target, relative to
// the resource root.
Result<std::optional<std::uint32_t>> directory_entry(const PeImage& image, std::uint64_t directory,
                                                     std::optional<std::uint32_t> id) {
    auto named = image.read<std::uint16_t>(directory + 12);
    auto ids = image.read<std::uint16_t>(directory + 14);
    if (!named || !ids)
        return malformed("a resource directory lies outside the file");
    const std::uint32_t count = std::uint32_t{*named} + *ids;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto name = image.read<std::uint32_t>(directory + 16 + 8 * std::uint64_t{i});
        auto target = image.read<std::uint32_t>(directory + 20 + 8 * std::uint64_t{i});
        if (!name || !target)
            return malformed("a resource directory lies outside the file");
        if (!id || *name == *id)
            return std::optional<std::uint32_t>(*target);
    }
    return std::optional<std::uint32_t>();
}

// The version resource's fixed file version, or nothing without one.
Result<std::optional<std::string>> pe_version(const PeImage& image, std::uint32_t root) {
    // Type, then name, then language: the first name and language of the
    // type RT_VERSION.
    std::uint64_t directory = root;
    for (int level = 0; level < 3; ++level) {
        auto entry = directory_entry(image, directory, level == 0 ? std::optional<std::uint32_t>(RT_VERSION)
                                                                  : std::nullopt);
        if (!entry)
            return std::move(entry).error();
        if (!*entry)
            return std::optional<std::string>();
        const bool subdirectory = (**entry & SUBDIRECTORY) != 0;
        if (subdirectory != (level < 2))
            return malformed("the version resource's directory is not three levels deep");
        directory = std::uint64_t{root} + (**entry & ~SUBDIRECTORY);
    }
    // A data entry: the RVA and size of the VS_VERSIONINFO block.
    auto data = image.read<std::uint32_t>(directory);
    auto size = image.read<std::uint32_t>(directory + 4);
    if (!data || !size)
        return malformed("the version resource's entry lies outside the file");
    auto at = image.offset(*data, *size);
    if (!at)
        return malformed("the version resource lies outside the file");
    const Bytes& bytes = image.bytes();
    // VS_VERSIONINFO: wLength, wValueLength, wType, the key in UTF-16 with
    // its NUL, padding to 32 bits, then VS_FIXEDFILEINFO.
    auto length = bytes.read<std::uint16_t>(*at);
    auto value_length = bytes.read<std::uint16_t>(*at + 2);
    constexpr std::uint64_t KEY_AT = 6;
    constexpr std::uint64_t FIXED_AT = (KEY_AT + 2 * (VERSION_INFO_KEY.size() + 1) + 3) / 4 * 4;
    if (!length || *length > *size || *length < FIXED_AT + FIXED_FILE_INFO_SIZE || *value_length < FIXED_FILE_INFO_SIZE)
        return malformed("the version resource is too short for its fixed file information");
    for (std::size_t i = 0; i <= VERSION_INFO_KEY.size(); ++i) {
        const char16_t expected = i < VERSION_INFO_KEY.size() ? VERSION_INFO_KEY[i] : u'\0';
        if (bytes.read<std::uint16_t>(*at + KEY_AT + 2 * i) != expected)
            return malformed("the version resource does not start with VS_VERSION_INFO");
    }
    const std::uint64_t fixed = *at + FIXED_AT;
    if (bytes.read<std::uint32_t>(fixed) != FIXED_FILE_INFO_SIGNATURE)
        return malformed("the version resource's fixed file information has a wrong signature");
    const std::uint32_t high = *bytes.read<std::uint32_t>(fixed + 8);
    const std::uint32_t low = *bytes.read<std::uint32_t>(fixed + 12);
    std::array<std::uint32_t, 4> numbers{high >> 16, high & 0xffff, low >> 16, low & 0xffff};
    std::size_t count = 4;
    while (count > 3 && numbers[count - 1] == 0)
        --count;
    std::string text = fmt::format("{}", numbers[0]);
    for (std::size_t i = 1; i < count; ++i)
        text += fmt::format(".{}", numbers[i]);
    return std::optional<std::string>(std::move(text));
}

Result<ProgramFile> read_pe(Bytes bytes) {
    auto header = bytes.read<std::uint32_t>(0x3c);
    if (!header || bytes.text(*header, 4) != std::string_view("PE\0\0", 4))
        return malformed("no PE header");
    const std::uint64_t coff = *header + 4;
    auto machine = bytes.read<std::uint16_t>(coff);
    auto section_count = bytes.read<std::uint16_t>(coff + 2);
    auto optional_size = bytes.read<std::uint16_t>(coff + 16);
    if (!machine || !section_count || !optional_size)
        return malformed("the COFF header lies outside the file");
    ProgramFile program{pe_platform(*machine), std::nullopt};

    const std::uint64_t optional = coff + 20;
    auto magic = bytes.read<std::uint16_t>(optional);
    if (!magic || (*magic != 0x10b && *magic != 0x20b))
        return malformed("the optional header is neither PE32 nor PE32+");
    const std::uint64_t counts_at = optional + (*magic == 0x20b ? 108 : 92);
    const std::uint64_t directories = counts_at + 4;
    constexpr std::uint64_t RESOURCE_DIRECTORY = 2;
    auto directory_count = bytes.read<std::uint32_t>(counts_at);
    if (!directory_count || counts_at + 4 > optional + *optional_size)
        return malformed("the optional header lies outside the file");
    if (*directory_count <= RESOURCE_DIRECTORY ||
        directories + 8 * (RESOURCE_DIRECTORY + 1) > optional + *optional_size)
        return program; // no resources
    auto resources = bytes.read<std::uint32_t>(directories + 8 * RESOURCE_DIRECTORY);
    auto resources_size = bytes.read<std::uint32_t>(directories + 8 * RESOURCE_DIRECTORY + 4);
    if (!resources || !resources_size)
        return malformed("the optional header lies outside the file");
    if (*resources == 0 || *resources_size == 0)
        return program;

    std::vector<Section> sections;
    const std::uint64_t table = optional + *optional_size;
    for (std::uint64_t i = 0; i < *section_count; ++i) {
        const std::uint64_t at = table + 40 * i;
        auto address = bytes.read<std::uint32_t>(at + 12);
        auto raw_size = bytes.read<std::uint32_t>(at + 16);
        auto raw_offset = bytes.read<std::uint32_t>(at + 20);
        if (!address || !raw_size || !raw_offset)
            return malformed("the section table lies outside the file");
        sections.push_back({*address, *raw_size, *raw_offset});
    }
    PeImage image(bytes, std::move(sections));
    if (!image.offset(*resources, 16))
        return malformed("the resource directory lies outside the file");
    auto version = pe_version(image, *resources);
    if (!version)
        return std::move(version).error();
    program.version = std::move(*version);
    return program;
}

// --- Linux: ELF --------------------------------------------------------

constexpr std::uint32_t SHT_NOTE = 7;

std::string elf_platform(std::uint16_t machine) {
    switch (machine) {
    case 62: return "linux-x86_64";
    case 183: return "linux-aarch64";
    default: return fmt::format("linux-machine-{}", machine);
    }
}

// The version note's text in the notes at [offset, offset + size), if any.
Result<std::optional<std::string>> note_version(const Bytes& bytes, std::uint64_t offset, std::uint64_t size) {
    auto align = [](std::uint64_t n) { return (n + 3) / 4 * 4; };
    const std::uint64_t end = offset + size;
    while (end - offset >= 12) {
        auto name_size = bytes.read<std::uint32_t>(offset);
        auto desc_size = bytes.read<std::uint32_t>(offset + 4);
        auto type = bytes.read<std::uint32_t>(offset + 8);
        if (!name_size || !desc_size || !type)
            return malformed("a note lies outside the file");
        const std::uint64_t name_at = offset + 12;
        const std::uint64_t desc_at = name_at + align(*name_size);
        const std::uint64_t next = desc_at + align(*desc_size);
        if (next > end)
            return malformed("a note runs past its section");
        const std::string_view name = bytes.text(name_at, *name_size);
        if (*type == VERSION_NOTE_TYPE && name.size() == VERSION_NOTE_NAME.size() + 1 &&
            name.substr(0, VERSION_NOTE_NAME.size()) == VERSION_NOTE_NAME && name.back() == '\0') {
            std::string_view text = bytes.text(desc_at, *desc_size);
            text = text.substr(0, text.find('\0'));
            if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; }))
                return malformed("the version note holds no version");
            return std::optional<std::string>(std::string(text));
        }
        offset = next;
    }
    return std::optional<std::string>();
}

Result<ProgramFile> read_elf(Bytes bytes) {
    auto elf_class = bytes.read<std::uint8_t>(4);
    auto encoding = bytes.read<std::uint8_t>(5);
    if (elf_class != 2 || encoding != 1)
        return Error::msg("not a 64-bit little-endian ELF program, the only kind read");
    auto machine = bytes.read<std::uint16_t>(18);
    auto table = bytes.read<std::uint64_t>(0x28);
    auto entry_size = bytes.read<std::uint16_t>(0x3a);
    auto count = bytes.read<std::uint16_t>(0x3c);
    if (!machine || !table || !entry_size || !count)
        return malformed("the ELF header lies outside the file");
    ProgramFile program{elf_platform(*machine), std::nullopt};
    if (*count == 0)
        return program; // no section table: nothing says a version
    if (*entry_size < 64 || !bytes.holds(*table, std::uint64_t{*entry_size} * *count))
        return malformed("the section table lies outside the file");
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t at = *table + i * *entry_size;
        if (bytes.read<std::uint32_t>(at + 4) != SHT_NOTE)
            continue;
        const std::uint64_t offset = *bytes.read<std::uint64_t>(at + 24);
        const std::uint64_t size = *bytes.read<std::uint64_t>(at + 32);
        if (!bytes.holds(offset, size))
            return malformed("a note section lies outside the file");
        auto version = note_version(bytes, offset, size);
        if (!version)
            return std::move(version).error();
        if (*version) {
            program.version = std::move(*version);
            break;
        }
    }
    return program;
}

} // namespace

Result<ProgramFile> read_program_file(std::span<const std::byte> data) {
    const Bytes bytes(data);
    if (bytes.text(0, 2) == "MZ")
        return read_pe(bytes);
    if (bytes.text(0, 4) == "\x7f" "ELF")
        return read_elf(bytes);
    return Error::msg("not a Windows or Linux program");
}

} // namespace launcher
