#pragma once
// What a snippet types into a terminal session.
//
// A snippet that runs immediately is its command followed by a carriage return
// (trailing line breaks of the command are dropped first, so it runs once).
// One that does not run immediately must never submit: a command with line
// breaks goes as a bracketed paste (the shell takes the lines as text), one
// without is typed as it is. The paste's end marker is removed from the
// command, so a stored command cannot end the paste early and run the rest.
//
// Threads: pure functions; any thread.

#include <string>
#include <string_view>

namespace input_controls {

inline constexpr std::string_view kBracketedPasteStart = "\x1b[200~";
inline constexpr std::string_view kBracketedPasteEnd = "\x1b[201~";

std::string snippetInput(std::string_view command, bool runsImmediately);

}  // namespace input_controls
