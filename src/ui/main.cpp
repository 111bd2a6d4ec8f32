// korvane Launcher: the window that keeps the game client current and
// starts it. It reads no arguments; logging follows SPDLOG_LEVEL and
// NO_COLOR (see base/log.h).

#include "ui/startup.h"

int main() { return launcher::ui::run_launcher(); }
