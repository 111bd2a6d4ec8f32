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

// The program's arguments as UTF-8, to use in place of main's `argv` (the
// same count, the program name first). Windows hands main its arguments in
// the ANSI code page, which cannot hold every file name, so they are read
// again from the UTF-16 command line; POSIX gives `argv` back as it is.
// The strings live until the program ends.
char** utf8_argv(int argc, char** argv);

// Makes standard output write bytes exactly as given. Windows' C runtime
// turns each "\n" written to it into "\r\n" unless told otherwise, which
// would change a document piped to a file; POSIX never does.
void binary_stdout();

} // namespace launcher::platform
