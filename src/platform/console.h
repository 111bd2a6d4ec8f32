#pragma once

// The terminal a command-line tool writes to.

namespace launcher::platform {

// Lets the terminal behind standard output and standard error, if any,
// show UTF-8 text and the ANSI escape sequences of a live status line.
// Windows consoles need both switched on (output code page, virtual
// terminal processing); POSIX terminals take them as they are. Call once at
// start-up, before writing. Never fails: what cannot be switched on stays
// as it was.
void prepare_console();

} // namespace launcher::platform
