/*
 * Prepares a command for a terminal: it strips the paste markers found in the text, then either
 * ends it with one carriage return or, if it spans several lines, wraps it in bracketed paste.
 */
#include "input_controls/snippet_input.hpp"

namespace input_controls {

namespace {

std::string withoutPasteMarkers(std::string_view command) {
  std::string out(command);
  for (std::string_view marker : {kBracketedPasteEnd, kBracketedPasteStart}) {
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) out.erase(at, marker.size());
  }
  return out;
}

}  // namespace

std::string snippetInput(std::string_view command, bool runsImmediately) {
  std::string text = withoutPasteMarkers(command);
  // Line breaks at the end give way to one carriage return, so "ls\n\n" becomes "ls\r".
  if (runsImmediately) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text += '\r';
    return text;
  }
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out(kBracketedPasteStart);
  out += text;
  out += kBracketedPasteEnd;
  return out;
}

}  // namespace input_controls
