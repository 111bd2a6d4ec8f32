#include "ui/limit_menu.h"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/user_folders.h"
#include "ui/draw_window.h"
#include "ui/imgui_harness.h"
#include "ui/key_presses.h"

namespace launcher::ui {
namespace {

using test::pm;
using Limit = std::optional<std::uint64_t>;

constexpr float DT = 1.0f / 60;
constexpr std::uint64_t MB = 1'000'000;

TEST(LimitMenu, OffersTheStandardLimitsAndTheOneFromTheSettingsInItsPlace) {
    const std::vector<Limit> standard = {std::nullopt, 1 * MB, 2 * MB, 5 * MB, 10 * MB, 20 * MB, 50 * MB};
    EXPECT_EQ(limit_choices(std::nullopt), standard);
    EXPECT_EQ(limit_choices(20 * MB), standard);
    EXPECT_EQ(limit_choices(3 * MB), (std::vector<Limit>{std::nullopt, 1 * MB, 2 * MB, 3 * MB, 5 * MB, 10 * MB, 20 * MB,
                                                         50 * MB}));
    EXPECT_EQ(limit_choices(300'000), (std::vector<Limit>{std::nullopt, 300'000, 1 * MB, 2 * MB, 5 * MB, 10 * MB,
                                                          20 * MB, 50 * MB}));
    EXPECT_EQ(limit_choices(80 * MB).back(), 80 * MB);

    const std::pair<Limit, const char*> texts[] = {
        {std::nullopt, "No limit"}, {1 * MB, "1 MB/s"},           {20 * MB, "20 MB/s"},
        {1'500'000, "1.5 MB/s"},    {300'000, "300.0 KB/s"},     {999, "999 B/s"},
        {2'000 * MB, "2000 MB/s"},  {20'971'520, "21.0 MB/s"},
    };
    for (const auto& [limit, text] : texts)
        EXPECT_EQ(limit_text(limit), text);
}

// While a check runs the menu says which limit it keeps.
TEST(LimitMenu, NoteSaysWhatTheRunningCheckKeeps) {
    struct Row {
        const char* name;
        std::optional<PatchEvent> progress;
        Limit running, chosen;
        std::optional<std::string> note;
    };
    const Row rows[] = {
        {"no check", std::nullopt, std::nullopt, 5 * MB, std::nullopt},
        {"check ended", PatchEvent::Ready{}, 20 * MB, 5 * MB, std::nullopt},
        {"running, same limit", PatchEvent::Updating{"a", 1, 2}, 5 * MB, 5 * MB, "Applies from the next check."},
        {"running, limit lifted", PatchEvent::Checking{1, 2}, 20 * MB, std::nullopt,
         "This check keeps 20 MB/s; the next takes no limit."},
        {"running, limit set", PatchEvent::Connecting{}, std::nullopt, 2 * MB,
         "This check keeps no limit; the next takes 2 MB/s."},
    };
    for (const auto& row : rows) {
        LauncherApp app;
        app.progress = row.progress;
        app.active_check = ActiveCheck{"/g", CheckKind::Full, row.running};
        app.config.download_limit = row.chosen;
        EXPECT_EQ(limit_note(app), row.note) << row.name;
    }
}

// The whole window, with its settings in a temporary home.
class LimitMenuWindow : public launcher::test::UserFolders {
protected:
    void SetUp() override {
        UserFolders::SetUp();
        take_key_presses(); // none left by other tests
        app.config = {home / "korvane", std::nullopt};
    }

    void frame(ImVec2 pointer = test::NO_POINTER, bool down = false) {
        ui.top_level_frame(DT, pointer, down, [&] { draw_window(app); });
    }
    void click(ImVec2 at) {
        frame(at);
        frame(at, true);
        frame(at);
        frame(at);
    }
    // The limit's button: the only glass button right of the action row
    // (the folder row's "Change…" lies above y 300).
    std::optional<test::Extent> button() const {
        return ui.extent(pm(ButtonPalette::standard().fill), ImVec2(700, 300), ImVec2(900, 520));
    }
    std::optional<test::Extent> menu() const { return ui.extent(pm({27, 27, 29, 255})); }
    static ImVec2 centre(const test::Extent& e) { return {(e.min.x + e.max.x) / 2, (e.min.y + e.max.y) / 2}; }
    // The centre of the menu's item `i`: 6 points of padding, then 24 each.
    static ImVec2 item(const test::Extent& menu, int i) { return {centre(menu).x, menu.min.y + 6 + 24 * i + 12}; }

    test::ImGuiHarness ui;
    LauncherApp app;
};

TEST_F(LimitMenuWindow, ThePointerOpensTheMenuAboveTheButtonAndAChoiceIsSaved) {
    frame();
    const auto at = button();
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->max.x, 900 - 34 - 16, 1.0) << "against the panel's right edge";
    EXPECT_FALSE(menu());

    click(centre(*at));
    const auto open = menu();
    ASSERT_TRUE(open) << "the menu is open";
    EXPECT_NEAR(open->max.x, at->max.x, 1.0);
    EXPECT_LT(open->max.y, at->min.y - 12) << "above the button and its caption";
    EXPECT_GT(open->height(), 7 * 24.0f);
    EXPECT_FALSE(app.config.download_limit);

    click(item(*open, 5)); // 20 MB/s
    EXPECT_FALSE(menu()) << "a choice closes the menu";
    EXPECT_EQ(app.config.download_limit, 20 * MB);
    EXPECT_EQ(load_config().download_limit, 20 * MB) << "saved at once";

    click(centre(*button()));
    ASSERT_TRUE(menu());
    click(item(*menu(), 0)); // No limit
    EXPECT_FALSE(app.config.download_limit);
    EXPECT_FALSE(load_config().download_limit);

    // A second click on the button closes the menu unchosen.
    click(centre(*button()));
    ASSERT_TRUE(menu());
    click(centre(*button()));
    EXPECT_FALSE(menu());
}

// Tab reaches the button after the others, Enter opens the menu on the
// current limit, the arrows and Tab move in it, Space chooses; Esc closes it
// without cancelling the check that runs, and says what that check keeps.
TEST_F(LimitMenuWindow, TheKeyboardChoosesAndEscClosesOnlyTheMenu) {
    auto [sender, receiver] = make_channel<PatchEvent>();
    app.events = std::move(receiver);
    app.progress = PatchEvent::Updating{"data/a.pak", 1, 10};
    app.phase = CheckPhase::Checking;
    app.active_check = ActiveCheck{home / "korvane", CheckKind::Full, 5 * MB};
    app.config.download_limit = 5 * MB;
    frame();

    note_key_press(KeyPress::Tab); // Cancel
    note_key_press(KeyPress::Tab); // the limit
    note_key_press(KeyPress::Activate);
    frame();
    frame();
    ASSERT_TRUE(menu());
    note_key_press(KeyPress::Down);    // 10 MB/s
    note_key_press(KeyPress::Down);    // 20 MB/s
    note_key_press(KeyPress::ShiftTab); // 10 MB/s
    frame();
    note_key_press(KeyPress::Activate);
    frame();
    frame();
    EXPECT_FALSE(menu());
    EXPECT_EQ(app.config.download_limit, 10 * MB);
    EXPECT_EQ(load_config().download_limit, 10 * MB);
    EXPECT_TRUE(limit_applies_next(app));

    note_key_press(KeyPress::Activate); // the ring stayed on the button
    frame();
    frame();
    ASSERT_TRUE(menu());
    // The note under the choices, in the muted colour.
    EXPECT_TRUE(ui.extent(pm({181, 172, 163, 255}), menu()->min, menu()->max));
    note_key_press(KeyPress::Escape);
    frame();
    frame();
    EXPECT_FALSE(menu());
    EXPECT_FALSE(app.cancel->load()) << "Esc closed the menu only";
    EXPECT_EQ(app.config.download_limit, 10 * MB);

    note_key_press(KeyPress::Escape);
    frame();
    EXPECT_TRUE(app.cancel->load()) << "with the menu closed, Esc cancels";
}

} // namespace
} // namespace launcher::ui
