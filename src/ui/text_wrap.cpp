// Wrapping messages at spaces and path separators, cutting paths in the
// middle when they must give way.

#include "ui/text_wrap.h"

#include <algorithm>

namespace launcher::ui {
namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray
// continuation byte, so that the text always moves on).
std::size_t sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The largest prefix of `word` (whole characters) no wider than `width`.
std::size_t fitting_prefix(std::string_view word, float width, const MeasureText& measure) {
    std::size_t fit = 0;
    for (std::size_t i = 0; i < word.size();) {
        const std::size_t next = std::min(word.size(), i + sequence_length(static_cast<unsigned char>(word[i])));
        if (measure(word.substr(0, next)) > width)
            break;
        fit = i = next;
    }
    return fit;
}

// `word` shortened to `width` by cutting its middle: head "…" tail.
std::string cut_middle(std::string_view word, float width, const MeasureText& measure) {
    if (measure(word) <= width)
        return std::string(word);
    const float room = std::max(0.0f, width - measure(ELLIPSIS));
    // The tail gets the larger half: it holds the name, or the reason.
    std::string_view head = word.substr(0, fitting_prefix(word, room * 0.4f, measure));
    std::size_t tail_start = word.size();
    while (tail_start > head.size()) {
        std::size_t start = tail_start - 1;
        while (start > head.size() && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80)
            --start;
        if (measure(head) + measure(word.substr(start)) > room)
            break;
        tail_start = start;
    }
    return std::string(head) + std::string(ELLIPSIS) + std::string(word.substr(tail_start));
}

// Greedy lines: pieces end after a space or separators; a line drops the
// spaces it ends with and the next one starts after them.
std::vector<std::string> greedy_lines(std::string_view text, float width, const MeasureText& measure) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    auto flush = [&] {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
        line.clear();
    };
    while (i < text.size()) {
        // The next piece: a word up to and with its separators ("//" of an
        // address is one), or up to a space.
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && !is_separator(text[end]))
            ++end;
        while (end < text.size() && is_separator(text[end]))
            ++end;
        std::size_t spaces = end;
        while (spaces < text.size() && text[spaces] == ' ')
            ++spaces;
        std::string_view piece = text.substr(i, end - i);
        if (measure(line + std::string(piece)) > width && !line.empty())
            flush();
        if (line.empty() && measure(piece) > width)
            line = cut_middle(piece, width, measure);
        else
            line += piece;
        line.append(spaces - end, ' ');
        i = spaces;
    }
    flush();
    return lines;
}

// The longest path of `text`: a run without spaces that holds a separator
// between two names. [begin, end) of it, or an empty range.
std::pair<std::size_t, std::size_t> longest_path(std::string_view text) {
    std::pair<std::size_t, std::size_t> best{0, 0};
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ')
            ++end;
        std::string_view word = text.substr(i, end - i);
        std::size_t inner = word.find_first_of("/\\", 1);
        if (inner != std::string_view::npos && inner + 1 < word.size() && end - i > best.second - best.first)
            best = {i, end};
        i = end;
    }
    return best;
}

// The path's parts, each with the separators that end it.
std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_separator(path[i]) && (i + 1 == path.size() || !is_separator(path[i + 1]))) {
            parts.push_back(path.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < path.size())
        parts.push_back(path.substr(start));
    return parts;
}

} // namespace

std::vector<std::string> wrap_text(std::string_view text, float width, std::size_t max_lines,
                                   const MeasureText& measure, bool* cut) {
    max_lines = std::max<std::size_t>(max_lines, 1);
    std::vector<std::string> lines = greedy_lines(text, width, measure);
    if (cut) {
        // Lines hold the text less the spaces at their breaks, unless a
        // name had to give way.
        std::size_t kept = 0, blanks = 0;
        for (const std::string& line : lines)
            kept += line.size();
        for (char c : text)
            blanks += c == ' ';
        *cut = lines.size() > max_lines || kept + blanks < text.size();
    }
    if (lines.size() <= max_lines)
        return lines;

    // Take parts out of the middle of the longest path, one more each time,
    // keeping its first part and at least its last one.
    const auto [begin, end] = longest_path(text);
    if (end > begin) {
        const std::vector<std::string_view> parts = path_parts(text.substr(begin, end - begin));
        for (std::size_t dropped = 1; parts.size() >= 3 && dropped + 2 <= parts.size(); ++dropped) {
            const std::size_t keep_head = std::max<std::size_t>(1, (parts.size() - dropped) / 2);
            std::string shortened(text.substr(0, begin));
            for (std::size_t p = 0; p < keep_head; ++p)
                shortened += parts[p];
            shortened += ELLIPSIS;
            const std::string_view last_separator = parts[keep_head + dropped - 1].substr(
                parts[keep_head + dropped - 1].size() - 1);
            shortened += last_separator;
            for (std::size_t p = keep_head + dropped; p < parts.size(); ++p)
                shortened += parts[p];
            shortened += text.substr(end);
            lines = greedy_lines(shortened, width, measure);
            if (lines.size() <= max_lines)
                return lines;
        }
    }

    // Still too long: the middle of the whole text gives way, by characters,
    // until the start and the end fit the lines there are.
    std::size_t lo = 0, hi = text.size();
    std::vector<std::string> best = {cut_middle(text, width, measure)};
    while (lo < hi) {
        const std::size_t cut = (lo + hi) / 2;
        std::size_t head = (text.size() - cut) / 3;
        while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80)
            --head;
        std::size_t tail = head + cut;
        while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80)
            ++tail;
        std::string shortened =
            std::string(text.substr(0, head)) + std::string(ELLIPSIS) + std::string(text.substr(tail));
        std::vector<std::string> attempt = greedy_lines(shortened, width, measure);
        if (attempt.size() <= max_lines) {
            best = std::move(attempt);
            hi = cut;
        } else {
            lo = cut + 1;
        }
    }
    return best;
}

} // namespace launcher::ui
