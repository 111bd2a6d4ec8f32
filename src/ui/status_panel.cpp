// Drawing the status section (title, detail, progress bar) and the notice
// under the buttons.

#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/status_panel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/fonts.h"
#include "ui/repaint.h"
#include "ui/theme.h"

namespace launcher::ui {
namespace {

constexpr Rgba MUTED_TEXT{181, 172, 163, 255};
constexpr Rgba ERROR_TEXT{224, 108, 108, 255};
constexpr float STATUS_TEXT_SIZE = 13.0f;
constexpr float BAR_GAP = 6.0f;
constexpr float NOTICE_HEIGHT = 20.0f;

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Title on the left, detail against the right edge; the title is cut with
// "…" rather than run under the detail (a long file path does).
void status_row(const std::string& title, const std::string& detail) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::PushFont(font_for(STATUS_TEXT_SIZE));
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect row(pos, pos + ImVec2(ImGui::GetContentRegionAvail().x, ImGui::GetFontSize()));
    ImGui::ItemSize(row);
    if (ImGui::ItemAdd(row, 0)) {
        const char* detail_end = detail.data() + detail.size();
        const ImVec2 detail_size = ImGui::CalcTextSize(detail.data(), detail_end);
        const float title_right =
            detail.empty() ? row.Max.x : row.Max.x - detail_size.x - ImGui::GetStyle().ItemSpacing.x;
        ImGui::RenderTextEllipsis(window->DrawList, row.Min, ImVec2(title_right, row.Max.y), title_right, title_right,
                                  title.data(), title.data() + title.size(), nullptr);
        if (!detail.empty())
            window->DrawList->AddText(ImVec2(row.Max.x - detail_size.x, row.Min.y), to_imgui(premultiply(MUTED_TEXT)),
                                      detail.data(), detail_end);
    }
    ImGui::PopFont();
}

// `part` of `whole` for the bar; none (the sliding segment) when there is
// no whole to measure against.
std::optional<float> fraction_of(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0)
        return std::nullopt;
    return static_cast<float>(std::min(static_cast<double>(part) / static_cast<double>(whole), 1.0));
}

// The bar's fill between frames, in the window's ImGui storage.
BarFill load_fill(ImGuiWindow* window) {
    ImGuiStorage& storage = window->StateStorage;
    BarFill fill;
    fill.kind = storage.GetInt(window->GetID("##bar-kind"), -1);
    fill.from = storage.GetFloat(window->GetID("##bar-from"), 0.0f);
    fill.to = storage.GetFloat(window->GetID("##bar-to"), 0.0f);
    fill.elapsed = storage.GetFloat(window->GetID("##bar-elapsed"), BarFill::EASE_SECONDS);
    return fill;
}

void store_fill(ImGuiWindow* window, const BarFill& fill) {
    ImGuiStorage& storage = window->StateStorage;
    storage.SetInt(window->GetID("##bar-kind"), fill.kind);
    storage.SetFloat(window->GetID("##bar-from"), fill.from);
    storage.SetFloat(window->GetID("##bar-to"), fill.to);
    storage.SetFloat(window->GetID("##bar-elapsed"), fill.elapsed);
}

// One line of the notice: [begin, end) of its text, and whether the text
// goes on beyond it (the last line then ends in "…").
struct NoticeLine {
    const char* begin;
    const char* end;
    bool cut = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Breaks `text` at blanks (a word longer than the line at a character) into
// lines of at most `width` in `font` at `size`, NOTICE_LINES at most.
std::vector<NoticeLine> wrap_notice(ImFont* font, float size, const char* text, const char* end, float width) {
    std::vector<NoticeLine> lines;
    const float scale = size / font->FontSize;
    const char* s = text;
    while (s < end) {
        while (s < end && is_blank(*s))
            ++s;
        if (s == end)
            break;
        if (static_cast<int>(lines.size()) == NOTICE_LINES - 1) {
            const float rest = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, end).x;
            lines.push_back({s, end, rest > width});
            break;
        }
        const char* wrap = font->CalcWordWrapPositionA(scale, s, end, width);
        if (wrap <= s) {
            // Not even one character fits: take one anyway, so that the
            // text moves on.
            unsigned int c = 0;
            wrap = s + std::max(1, ImTextCharFromUtf8(&c, s, end));
        }
        const char* line_end = wrap;
        while (line_end > s && is_blank(line_end[-1]))
            --line_end;
        lines.push_back({s, line_end});
        s = wrap;
    }
    return lines;
}

} // namespace

std::string format_time_left(double seconds) {
    // Whole seconds, at most about 11,500 days: enough for any figure that
    // means something, and safe to round.
    seconds = std::clamp(seconds, 0.0, 1e9);
    const long long s = std::llround(seconds);
    if (s < 60)
        return fmt::format("{} s left", s);
    if (s < 600)
        return fmt::format("{} min {} s left", s / 60, s % 60);
    const long long minutes = std::llround(seconds / 60);
    if (minutes < 60)
        return fmt::format("{} min left", minutes);
    return fmt::format("{} h {} min left", minutes / 60, minutes % 60);
}

StatusTexts status_texts(const PatchEvent& event, const TransferRate::Estimate& rate) {
    return std::visit(
        Overloaded{
            [](const PatchEvent::Connecting&) { return StatusTexts{"Connecting", "", std::nullopt}; },
            [](const PatchEvent::Checking& e) {
                return StatusTexts{"Checking files", fmt::format("{} / {}", e.checked, e.total),
                                   fraction_of(e.checked, e.total)};
            },
            [&rate](const PatchEvent::Updating& e) {
                std::string detail = fmt::format("{} / {}", format_bytes(e.done_bytes), format_bytes(e.total_bytes));
                if (rate.bytes_per_second)
                    detail += fmt::format(" \u00B7 {}/s", format_bytes(static_cast<std::uint64_t>(
                                                                 std::llround(std::max(*rate.bytes_per_second, 0.0)))));
                if (rate.seconds_left)
                    detail += " \u00B7 " + format_time_left(*rate.seconds_left);
                return StatusTexts{fmt::format("Updating {}", e.path), std::move(detail),
                                   fraction_of(e.done_bytes, e.total_bytes)};
            },
            [](const PatchEvent::Ready&) { return StatusTexts{"Ready to play", "", 1.0f}; },
            // The failure text itself goes to the notice line.
            [](const PatchEvent::Failed&) { return StatusTexts{"Failed", "", 0.0f}; },
        },
        event.value);
}

float BarFill::shown() const {
    const float u = std::clamp(elapsed / EASE_SECONDS, 0.0f, 1.0f);
    const float ease = 1 - (1 - u) * (1 - u) * (1 - u); // fast at first, settling gently
    return from + (to - from) * ease;
}

float BarFill::follow(int event_kind, float target, float dt) {
    if (event_kind != kind) {
        kind = event_kind;
        from = to = 0;
        elapsed = EASE_SECONDS;
    }
    if (target > to) {
        from = shown();
        to = target;
        elapsed = 0;
    }
    elapsed = std::min(elapsed + std::max(dt, 0.0f), EASE_SECONDS);
    return shown();
}

void draw_status_section(const LauncherApp& app) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (!app.progress || window->SkipItems)
        return;
    const StatusTexts texts = status_texts(*app.progress, app.rate.estimate());
    status_row(texts.title, texts.detail);
    // In addition to the item spacing.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + BAR_GAP);

    // A check's bar eases towards each new fraction; Ready and Failed show
    // theirs at once.
    std::optional<float> fraction = texts.bar;
    BarFill fill = load_fill(window);
    const float followed =
        fill.follow(static_cast<int>(app.progress->value.index()), texts.bar.value_or(0.0f), ImGui::GetIO().DeltaTime);
    if (texts.bar && is_busy(app)) {
        fraction = followed;
        if (fill.moving())
            request_frame();
    }
    store_fill(window, fill);
    progress_bar(fraction);
}

void draw_notice_line(const LauncherApp& app) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImGuiID id = window->GetID("##notice");
    if (!app.notice) {
        const ImVec2 size(width, NOTICE_HEIGHT);
        ImGui::ItemSize(size);
        ImGui::ItemAdd(ImRect(window->DC.CursorPos, window->DC.CursorPos + size), id);
        return;
    }

    // Line breaks in a message become spaces; the lines are the notice's own.
    std::string text = *app.notice;
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    const char* end = text.data() + text.size();
    const bool failed = app.progress && app.progress->is<PatchEvent::Failed>();

    ImGui::PushFont(font_for(STATUS_TEXT_SIZE));
    const float size = ImGui::GetFontSize();
    const float line_height = ImGui::GetTextLineHeight();
    const std::vector<NoticeLine> lines = wrap_notice(ImGui::GetFont(), size, text.data(), end, width);
    // One line sits in the middle of the 20-point line as before; more grow
    // it by a line height each.
    const float margin = (NOTICE_HEIGHT - line_height) * 0.5f;
    const float height = std::max(NOTICE_HEIGHT, static_cast<float>(lines.size()) * line_height + 2 * margin);
    const ImRect area(window->DC.CursorPos, window->DC.CursorPos + ImVec2(width, height));
    ImGui::ItemSize(area);
    if (!ImGui::ItemAdd(area, id)) {
        ImGui::PopFont();
        return;
    }

    const ImU32 colour = to_imgui(premultiply(failed ? ERROR_TEXT : MUTED_TEXT));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour));
    float y = area.Min.y + margin;
    for (const NoticeLine& line : lines) {
        if (line.cut) {
            const ImVec2 min(area.Min.x, y), max(area.Max.x, y + line_height);
            ImGui::RenderTextEllipsis(window->DrawList, min, max, max.x, max.x, line.begin, line.end, nullptr);
        } else {
            const float line_width = ImGui::CalcTextSize(line.begin, line.end).x;
            window->DrawList->AddText(ImVec2(area.Min.x + std::max(0.0f, (width - line_width) * 0.5f), y), colour,
                                      line.begin, line.end);
        }
        y += line_height;
    }
    ImGui::PopStyleColor();
    ImGui::PopFont();

    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
        ImGui::TextUnformatted(app.notice->data(), app.notice->data() + app.notice->size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

} // namespace launcher::ui
