#pragma once

// Breaking a message into a few lines for the window.
//
// A line breaks after a space or after a path separator ('/' or '\'),
// never inside a word, so "updating data/maps/gatehouse/x.dat: HTTP status
// 404" keeps each name whole. When the text needs more lines than it may
// have, the middle of its longest path gives way ("data/…/x.dat"), then the
// middle of the text: the start, which says what was done, and the end,
// which says why it failed, stay. Measuring is the caller's (a font, or a
// count of characters in tests). User-interface thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::ui {

// The width of a piece of text, in the unit of the width given to wrap_text.
using MeasureText = std::function<float(std::string_view)>;

// `text` in at most `max_lines` lines no wider than `width`. A single name
// wider than a whole line has its middle cut with "…". `cut`, when given,
// tells whether anything of the text was left out.
std::vector<std::string> wrap_text(std::string_view text, float width, std::size_t max_lines,
                                   const MeasureText& measure, bool* cut = nullptr);

} // namespace launcher::ui
