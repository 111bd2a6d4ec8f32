// The download limit's button and menu.

#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui/limit_menu.h"

#include <algorithm>
#include <cfloat>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "engine/progress/transfer_rate.h"
#include "ui/fonts.h"
#include "ui/theme.h"

namespace launcher::ui {
namespace {

// Draws a button naming the download limit and a popup of choices, and passes the chosen one to
// set_download_limit. limit_choices builds the list for both open_limit_menu and draw_limit_menu,
// so the highlight, kept between frames as an index in ImGui's storage, means the same row in
// both. The popup and the storage key are found by ID, so opening and drawing have to happen in
// the same ImGui window and ID scope.
constexpr std::uint64_t MB = 1'000'000;
constexpr std::uint64_t STANDARD_LIMITS[] = {1 * MB, 2 * MB, 5 * MB, 10 * MB, 20 * MB, 50 * MB};

constexpr Rgba MUTED{181, 172, 163, 255};
constexpr Rgba TEXT{241, 236, 230, 255};
constexpr Rgba ACCENT{232, 161, 90, 255};
constexpr Rgba MENU_FILL{27, 27, 29, 255};
constexpr Rgba MENU_OUTLINE{245, 226, 204, 46};
constexpr Rgba ITEM_HOVER{232, 208, 184, 34};
constexpr float CAPTION_SIZE = 12, LABEL_SIZE = 13, NOTE_SIZE = 12;
constexpr float CAPTION_GAP = 3;
constexpr float MENU_GAP = 6, MENU_PAD = 6, MENU_RADIUS = 10;
constexpr float ITEM_HEIGHT = 24, ITEM_INSET = 22, ITEM_RIGHT_PAD = 14, ITEM_RADIUS = 6, DOT_RADIUS = 3;
constexpr float CHEVRON_HALF = 4.0f, CHEVRON_GAP = 7;
constexpr const char* MENU_ID = "##limit-menu";

// The constants above hold straight alpha, so they pass through here before they reach ImGui.
ImU32 col(Rgba straight) { return to_imgui(premultiply(straight)); }

// "no limit" or "20 MB/s", inside a sentence.
std::string in_words(std::optional<std::uint64_t> limit) { return limit ? limit_text(limit) : "no limit"; }

// The ID depends on the current window and ID stack: inside the popup the same string would give
// another key.
ImGuiID highlight_key() { return ImGui::GetID("##limit-menu-highlight"); }

} // namespace

std::vector<std::optional<std::uint64_t>> limit_choices(std::optional<std::uint64_t> current) {
    std::vector<std::optional<std::uint64_t>> choices{std::nullopt};
    for (std::uint64_t limit : STANDARD_LIMITS)
        choices.emplace_back(limit);
    // A limit of 3 MB/s goes in before 5 MB/s; for 60 MB/s nothing is larger, so it lands at the
    // end. The search starts at the second entry because the first is empty and must not be
    // dereferenced.
    if (current && std::find(choices.begin(), choices.end(), current) == choices.end()) {
        // In order of size, after "No limit".
        auto at = std::find_if(choices.begin() + 1, choices.end(), [&](auto& c) { return *c > *current; });
        choices.insert(at, current);
    }
    return choices;
}

std::string limit_text(std::optional<std::uint64_t> bytes_per_second) {
    if (!bytes_per_second)
        return "No limit";
    // 20,000,000 leaves no remainder and gives "20 MB/s"; 1,500,000 leaves 500,000 and goes to
    // format_bytes. Zero is a limit here, written "0 MB/s", not "No limit".
    if (*bytes_per_second % MB == 0)
        return fmt::format("{} MB/s", *bytes_per_second / MB);
    return format_bytes(*bytes_per_second) + "/s";
}

std::optional<std::string> limit_note(const LauncherApp& app) {
    if (!is_busy(app))
        return std::nullopt;
    // active_check is dereferenced only past this test, which therefore must not hold without a
    // running check.
    if (limit_applies_next(app))
        return fmt::format("This check keeps {}; the next takes {}.", in_words(app.active_check->download_limit),
                           in_words(app.config.download_limit));
    return "Applies from the next check.";
}

LimitButton limit_button(const LauncherApp& app, float right, float top, float height) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string text = limit_text(app.config.download_limit);
    ImFont* label_font = font_for(LABEL_SIZE);
    // Adding 0.95 before flooring rounds the size up to whole points: a label 48.2 wide plus 7 and
    // 8 for the chevron makes 63.2, then 64.15, then 64, so the text is not cut short.
    const ImVec2 text_size = label_font->CalcTextSizeA(LABEL_SIZE, FLT_MAX, 0.0f, text.c_str());
    // The label, then the chevron that marks a menu, within the padding.
    const ImVec2 button(IM_FLOOR(text_size.x + CHEVRON_GAP + 2 * CHEVRON_HALF + 0.95f) + style.FramePadding.x * 2,
                        IM_FLOOR(text_size.y + 0.95f) + style.FramePadding.y * 2);
    const char* caption = "SPEED LIMIT";
    ImFont* caption_font = font_for(CAPTION_SIZE);
    const ImVec2 caption_size = caption_font->CalcTextSizeA(CAPTION_SIZE, FLT_MAX, 0.0f, caption);
    const float block = caption_size.y + CAPTION_GAP + button.y;
    // In a row of 60 points a block of 48 starts 6 below the top; a block taller than the row
    // starts at the top instead of rising above it.
    const float y = top + std::max(0.0f, (height - block) * 0.5f);

    window->DrawList->AddText(caption_font, CAPTION_SIZE, ImVec2(right - caption_size.x, y), col(MUTED), caption);
    ImGui::SetCursorScreenPos(ImVec2(right - button.x, y + caption_size.y + CAPTION_GAP));
    // The button draws no label of its own ("##" hides it): this one has a
    // chevron beside it.
    const bool clicked = glass_button("##limit", button, ButtonPalette::standard(), true).clicked;
    // Reads the rectangle of the last item, so no other item may come between the button and this
    // line.
    const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const ImVec2 at(r.Min.x + style.FramePadding.x, IM_FLOOR(r.GetCenter().y - text_size.y * 0.5f));
    window->DrawList->AddText(label_font, LABEL_SIZE, at, col(TEXT), text.c_str());
    // Pointing up, to where the menu opens.
    const ImVec2 c(IM_FLOOR(r.Max.x - style.FramePadding.x - CHEVRON_HALF) + 0.5f, IM_FLOOR(r.GetCenter().y) + 0.5f);
    const ImVec2 chevron[] = {ImVec2(c.x - CHEVRON_HALF, c.y + CHEVRON_HALF * 0.5f), ImVec2(c.x, c.y - CHEVRON_HALF * 0.5f),
                              ImVec2(c.x + CHEVRON_HALF, c.y + CHEVRON_HALF * 0.5f)};
    window->DrawList->AddPolyline(chevron, 3, col(TEXT), ImDrawFlags_None, 1.4f);
    return {clicked, ImVec2(right, y)};
}

void open_limit_menu(const LauncherApp& app) {
    const auto choices = limit_choices(app.config.download_limit);
    // Always found, since limit_choices includes the current limit, so the stored index is in
    // range.
    const auto current = std::find(choices.begin(), choices.end(), app.config.download_limit);
    ImGui::GetStateStorage()->SetInt(highlight_key(), static_cast<int>(current - choices.begin()));
    ImGui::OpenPopup(MENU_ID);
}

bool limit_menu_open() { return ImGui::IsPopupOpen(MENU_ID); }

void draw_limit_menu(LauncherApp& app, const KeyPresses& keys, ImVec2 anchor) {
    if (!limit_menu_open())
        return;
    const auto choices = limit_choices(app.config.download_limit);
    const int n = static_cast<int>(choices.size());
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = highlight_key();
    // The list is rebuilt each frame and may be shorter than when the index was stored.
    int highlight = std::clamp(storage->GetInt(key, 0), 0, n - 1);
    // Wraps at both ends. With 7 choices, one step up from row 0 gives -1, whose remainder stays
    // -1 in C++; adding 7 makes it 6, the last row. One step down from row 6 gives 7, then 0.
    highlight = ((highlight + keys.tab + keys.down - keys.shift_tab - keys.up) % n + n) % n;
    storage->SetInt(key, highlight);
    const std::optional<std::string> note = limit_note(app);

    ImFont* item_font = font_for(LABEL_SIZE);
    ImFont* note_font = font_for(NOTE_SIZE);
    float width = 0;
    for (const auto& choice : choices)
        width = std::max(width, item_font->CalcTextSizeA(LABEL_SIZE, FLT_MAX, 0.0f, limit_text(choice).c_str()).x);
    width += ITEM_INSET + ITEM_RIGHT_PAD;
    if (note)
        width = std::max(width, note_font->CalcTextSizeA(NOTE_SIZE, FLT_MAX, 0.0f, note->c_str()).x + ITEM_INSET);

    // The pivot (1, 1) pins the bottom right corner, so the menu grows up and to the left when the
    // note or a wider label appears.
    ImGui::SetNextWindowPos(ImVec2(anchor.x, anchor.y - MENU_GAP), ImGuiCond_Always, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(MENU_PAD, MENU_PAD));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, MENU_RADIUS);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, col(MENU_FILL));
    ImGui::PushStyleColor(ImGuiCol_Border, col(MENU_OUTLINE));
    const bool open = ImGui::BeginPopup(MENU_ID, ImGuiWindowFlags_NoMove);
    // BeginPopup has already used these, and popping before the early return keeps the stacks
    // balanced when it reports false.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    if (!open)
        return;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0)); // the items touch

    std::optional<int> chosen;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < n; ++i) {
        // Each row's button has the same label, so the index keeps their IDs apart.
        ImGui::PushID(i);
        const bool clicked = ImGui::InvisibleButton("##choice", ImVec2(width, ITEM_HEIGHT));
        ImGui::PopID();
        const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // Updates the stored index for the next frame and the local one for the fill below and for
        // keys.activate.
        if (ImGui::IsItemHovered())
            storage->SetInt(key, highlight = i);
        if (i == highlight)
            dl->AddRectFilled(r.Min, r.Max, col(ITEM_HOVER), ITEM_RADIUS);
        const bool current = choices[static_cast<std::size_t>(i)] == app.config.download_limit;
        if (current)
            dl->AddCircleFilled(ImVec2(r.Min.x + ITEM_INSET / 2, r.GetCenter().y), DOT_RADIUS, col(ACCENT));
        const std::string text = limit_text(choices[static_cast<std::size_t>(i)]);
        const float text_height = item_font->CalcTextSizeA(LABEL_SIZE, FLT_MAX, 0.0f, text.c_str()).y;
        dl->AddText(item_font, LABEL_SIZE, ImVec2(r.Min.x + ITEM_INSET, IM_FLOOR(r.GetCenter().y - text_height * 0.5f)),
                    col(current ? ACCENT : TEXT), text.c_str());
        // Only noted here: applying it inside the loop would change the limit that the remaining
        // rows are compared with.
        if (clicked)
            chosen = i;
    }
    if (note) {
        // This gap of 6 points holds the divider, drawn 3 above the cursor position read after it;
        // the second Dummy reserves 16 points for the text. Draw list calls take no layout space
        // themselves, so without these the popup would not grow to fit the note.
        ImGui::Dummy(ImVec2(width, MENU_PAD));
        const ImVec2 at = ImGui::GetCursorScreenPos();
        dl->AddLine(ImVec2(at.x, at.y - MENU_PAD / 2), ImVec2(at.x + width, at.y - MENU_PAD / 2), col(MENU_OUTLINE));
        ImGui::Dummy(ImVec2(width, NOTE_SIZE + 4));
        dl->AddText(note_font, NOTE_SIZE, ImVec2(at.x + ITEM_INSET / 2, at.y + 2), col(MUTED), note->c_str());
    }
    // Runs after the loop, so it takes the row under the pointer if there is one, and wins over a
    // click in the same frame.
    if (keys.activate)
        chosen = highlight;
    // A choice goes before Escape when both arrive in one frame.
    if (chosen) {
        set_download_limit(app, choices[static_cast<std::size_t>(*chosen)]);
        ImGui::CloseCurrentPopup();
    } else if (keys.escape) {
        ImGui::CloseCurrentPopup();
    }
    // Matches the ItemSpacing push made after BeginPopup succeeded.
    ImGui::PopStyleVar();
    ImGui::EndPopup();
}

} // namespace launcher::ui
