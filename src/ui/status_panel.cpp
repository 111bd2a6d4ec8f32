#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/status_panel.h"

#include <algorithm>
#include <iterator>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/fonts.h"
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

} // namespace

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

StatusTexts status_texts(const PatchEvent& event) {
    return std::visit(
        Overloaded{
            [](const PatchEvent::Connecting&) { return StatusTexts{"Connecting", "", std::nullopt}; },
            [](const PatchEvent::Checking& e) {
                return StatusTexts{"Checking files", fmt::format("{} / {}", e.checked, e.total), std::nullopt};
            },
            [](const PatchEvent::Updating& e) {
                return StatusTexts{fmt::format("Updating {}", e.path),
                                   fmt::format("{} / {}", format_bytes(e.done_bytes), format_bytes(e.total_bytes)),
                                   std::nullopt};
            },
            [](const PatchEvent::Ready&) { return StatusTexts{"Ready to play", "", 1.0f}; },
            // The failure text itself goes to the notice line.
            [](const PatchEvent::Failed&) { return StatusTexts{"Failed", "", 0.0f}; },
        },
        event.value);
}

void draw_status_section(const LauncherApp& app) {
    if (!app.progress || ImGui::GetCurrentWindow()->SkipItems)
        return;
    const StatusTexts texts = status_texts(*app.progress);
    status_row(texts.title, texts.detail);
    // In addition to the item spacing.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + BAR_GAP);
    progress_bar(texts.bar);
}

void draw_notice_line(const LauncherApp& app) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return;
    const ImVec2 size(ImGui::GetContentRegionAvail().x, NOTICE_HEIGHT);
    const ImRect line(window->DC.CursorPos, window->DC.CursorPos + size);
    const ImGuiID id = window->GetID("##notice");
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(line, id) || !app.notice)
        return;

    // One line: line breaks in a message become spaces.
    std::string text = *app.notice;
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    const char* end = text.data() + text.size();
    const bool failed = app.progress && app.progress->is<PatchEvent::Failed>();

    ImGui::PushFont(font_for(STATUS_TEXT_SIZE));
    ImGui::PushStyleColor(ImGuiCol_Text,
                          ImGui::ColorConvertU32ToFloat4(to_imgui(premultiply(failed ? ERROR_TEXT : MUTED_TEXT))));
    const ImVec2 text_size = ImGui::CalcTextSize(text.data(), end);
    const ImVec2 pos(line.Min.x + std::max(0.0f, (line.GetWidth() - text_size.x) * 0.5f),
                     line.Min.y + (NOTICE_HEIGHT - text_size.y) * 0.5f);
    ImGui::RenderTextEllipsis(window->DrawList, pos, ImVec2(line.Max.x, pos.y + text_size.y), line.Max.x, line.Max.x,
                              text.data(), end, &text_size);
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
