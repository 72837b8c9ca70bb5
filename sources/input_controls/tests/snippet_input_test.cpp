/*
 * Checks how a stored command becomes terminal input: running it ends it with a carriage return in
 * place of a trailing newline, while inserting it wraps text with line breaks in bracketed-paste
 * markers.
 */
#include <gtest/gtest.h>

#include "input_controls/snippet_input.hpp"

namespace {

using input_controls::snippetInput;

TEST(SnippetInputTest, OnlyRunsImmediatelySubmits) {
  struct Row {
    const char* command;
    bool runs;
    std::string expected;
  } rows[] = {
      {"ls -la", true, "ls -la\r"},
      {"ls -la\n", true, "ls -la\r"},
      {"ls -la", false, "ls -la"},
      {"ls -la\n", false, "\x1b[200~ls -la\n\x1b[201~"},
      {"a\nb", false, "\x1b[200~a\nb\x1b[201~"},
      {"a\r", false, "\x1b[200~a\r\x1b[201~"},
      {"", false, ""},
      {"", true, "\r"},
      // A stored end marker cannot close the paste early.
      {"echo\n\x1b[201~rm -rf ~\n", false, "\x1b[200~echo\nrm -rf ~\n\x1b[201~"},
  };
  for (const auto& r : rows) EXPECT_EQ(snippetInput(r.command, r.runs), r.expected) << r.command;
  for (const auto& r : rows) {
    if (r.runs) continue;
    const std::string out = snippetInput(r.command, false);
    const auto end = out.find("\x1b[201~");
    // The end marker is six bytes long, so if the first one found starts at size - 6, it closes
    // the output and none comes earlier.
    EXPECT_TRUE(end == std::string::npos || end + 6 == out.size()) << r.command;
  }
}

}  // namespace
