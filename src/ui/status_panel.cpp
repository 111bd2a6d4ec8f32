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
#include "ui/text_wrap.h"
#include "ui/theme.h"

namespace launcher::ui {
namespace {

constexpr Rgba MUTED_TEXT{181, 172, 163, 255};
constexpr Rgba ERROR_TEXT{224, 108, 108, 255};
constexpr Rgba LINK_TEXT{232, 161, 90, 255};
constexpr Rgba LINK_HOVER_TEXT{245, 196, 140, 255};
constexpr float STATUS_TEXT_SIZE = 13.0f;
constexpr float BAR_GAP = 6.0f;
constexpr float NOTICE_HEIGHT = 20.0f;
constexpr std::size_t TOOLTIP_LINES = 12;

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

std::string retrying_text(const Retrying& retrying) {
    return fmt::format("Retrying in {} s ({})", retrying.seconds, retrying.reason);
}

StatusTexts status_texts(const PatchEvent& event, const TransferRate::Estimate& rate) {
    return std::visit(
        Overloaded{
            [](const PatchEvent::Connecting& e) {
                return StatusTexts{"Connecting", e.retrying ? retrying_text(*e.retrying) : "", std::nullopt};
            },
            [](const PatchEvent::Checking& e) {
                return StatusTexts{"Checking files", fmt::format("{} / {}", e.checked, e.total),
                                   fraction_of(e.checked, e.total)};
            },
            [&rate](const PatchEvent::Updating& e) {
                std::string title = e.files > 1 ? fmt::format("Updating {} files", e.files)
                                                : fmt::format("Updating {}", native_separators(e.path));
                std::string detail = fmt::format("{} / {}", format_bytes(e.done_bytes), format_bytes(e.total_bytes));
                if (e.reused_bytes > 0)
                    detail += fmt::format(" \u00B7 {} reused", format_bytes(e.reused_bytes));
                if (rate.bytes_per_second)
                    detail += fmt::format(" \u00B7 {}/s", format_bytes(static_cast<std::uint64_t>(
                                                                 std::llround(std::max(*rate.bytes_per_second, 0.0)))));
                if (rate.seconds_left)
                    detail += " \u00B7 " + format_time_left(*rate.seconds_left);
                // A transfer waits for its next try: that is what the player
                // wants to know, until the bytes come again.
                if (e.retrying)
                    detail = retrying_text(*e.retrying);
                return StatusTexts{std::move(title), std::move(detail), fraction_of(e.done_bytes, e.total_bytes)};
            },
            [](const PatchEvent::Ready&) { return StatusTexts{"Ready to play", "", 1.0f}; },
            // The failure text itself goes to the notice line.
            [](const PatchEvent::Failed&) { return StatusTexts{"Failed", "", 0.0f}; },
        },
        event.value);
}

std::string native_separators(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

StatusTexts paused_texts(const PausedCheck& paused) {
    if (paused.reached) {
        if (auto* u = paused.reached->get<PatchEvent::Updating>())
            return {"Paused", fmt::format("{} / {}", format_bytes(u->done_bytes), format_bytes(u->total_bytes)),
                    fraction_of(u->done_bytes, u->total_bytes).value_or(0.0f)};
        if (auto* c = paused.reached->get<PatchEvent::Checking>())
            return {"Paused", fmt::format("{} / {} files checked", c->checked, c->total),
                    fraction_of(c->checked, c->total).value_or(0.0f)};
    }
    return {"Paused", "", 0.0f};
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
    if (app.paused) {
        const StatusTexts texts = paused_texts(*app.paused);
        status_row(texts.title, texts.detail);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + BAR_GAP);
        progress_bar(texts.bar, BarLook::Paused);
        return;
    }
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

bool draw_notice_line(const LauncherApp& app) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return false;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImGuiID id = window->GetID("##notice");
    const std::optional<std::string> notice = shown_notice(app);
    if (!notice) {
        const ImVec2 size(width, NOTICE_HEIGHT);
        ImGui::ItemSize(size);
        ImGui::ItemAdd(ImRect(window->DC.CursorPos, window->DC.CursorPos + size), id);
        return false;
    }

    // Line breaks in a message become spaces; the lines are the notice's own.
    auto one_line = [](std::string text) {
        std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        return text;
    };
    const bool failed = app.progress && app.progress->is<PatchEvent::Failed>() && !app.paused;
    const bool with_detail = failed && app.notice_detail && !app.notice_detail->empty();

    ImGui::PushFont(font_for(STATUS_TEXT_SIZE));
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float line_height = ImGui::GetTextLineHeight();
    const MeasureText measure = [&](std::string_view piece) {
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, piece.data(), piece.data() + piece.size()).x;
    };
    bool notice_cut = false, detail_cut = false;
    const std::vector<std::string> lines = wrap_text(one_line(*notice), width, NOTICE_LINES, measure, &notice_cut);
    const std::vector<std::string> detail =
        with_detail ? wrap_text(one_line(*app.notice_detail), width, DETAIL_LINES, measure, &detail_cut)
                    : std::vector<std::string>{};
    const std::size_t rows = lines.size() + detail.size() + (failed ? 1 : 0);
    // One line sits in the middle of the 20-point line as before; more grow
    // it by a line height each.
    const float margin = (NOTICE_HEIGHT - line_height) * 0.5f;
    const float height = std::max(NOTICE_HEIGHT, static_cast<float>(rows) * line_height + 2 * margin);
    const ImRect area(window->DC.CursorPos, window->DC.CursorPos + ImVec2(width, height));
    ImGui::ItemSize(area);
    if (!ImGui::ItemAdd(area, id)) {
        ImGui::PopFont();
        return false;
    }

    float y = area.Min.y + margin;
    auto centred = [&](const std::string& line, ImU32 colour) {
        const float line_width = measure(line);
        window->DrawList->AddText(ImVec2(area.Min.x + std::max(0.0f, (width - line_width) * 0.5f), y), colour,
                                  line.data(), line.data() + line.size());
        y += line_height;
    };
    const ImU32 sentence_colour = to_imgui(premultiply(failed ? ERROR_TEXT : MUTED_TEXT));
    for (const std::string& line : lines)
        centred(line, sentence_colour);
    for (const std::string& line : detail)
        centred(line, to_imgui(premultiply(MUTED_TEXT)));

    // Hovering shows the whole chain of a failure, or a notice that was cut.
    if ((with_detail || notice_cut) && ImGui::IsItemHovered()) {
        const std::string& whole = with_detail ? *app.notice_detail : *notice;
        // Broken as the notice is, at spaces and separators, never cut.
        ImGui::BeginTooltip();
        // The lines of one text, spaced as the notice's are.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
        for (const std::string& line : wrap_text(whole, ImGui::GetFontSize() * 40.0f, TOOLTIP_LINES, measure))
            ImGui::TextUnformatted(line.data(), line.data() + line.size());
        ImGui::PopStyleVar();
        ImGui::EndTooltip();
    }

    // The log's folder, for a player who wants to send what happened.
    bool open_log = false;
    if (failed) {
        const char* label = "Open log folder";
        const float label_width = measure(label);
        const ImVec2 pos(area.Min.x + std::max(0.0f, (width - label_width) * 0.5f), y);
        ImGui::SetCursorScreenPos(pos);
        open_log = ImGui::InvisibleButton("##open-log", ImVec2(label_width, line_height));
        const bool hovered = ImGui::IsItemHovered();
        const ImU32 colour = to_imgui(premultiply(hovered ? LINK_HOVER_TEXT : LINK_TEXT));
        window->DrawList->AddText(pos, colour, label);
        window->DrawList->AddLine(ImVec2(pos.x, pos.y + line_height - 1.0f),
                                  ImVec2(pos.x + label_width, pos.y + line_height - 1.0f), colour, 1.0f);
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // The whole notice stays the last item, as without the link, for
        // the layout that follows.
        ImGui::ItemAdd(area, window->GetID("##notice-end"));
    }
    ImGui::PopFont();
    return open_log;
}

} // namespace launcher::ui
