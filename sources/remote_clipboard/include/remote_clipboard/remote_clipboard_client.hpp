#pragma once
// The remote clipboard as a dependency client. Features read and write a
// session's clipboard through it; the remote-desktop session sets the client
// that talks to its clipboard channel for as long as it runs.
//
//   setContent(content)  puts content on the remote clipboard
//   content()            the remote clipboard's current content
//   changedContent()     the content when it changed since last asked, else nothing
//   text()               the plain text, or nothing; never fails
//
// This build has no clipboard channel of its own: outside a session the client
// is the preview value, which does nothing (content() is empty, the rest
// nothing). The test value reports "Unimplemented: 'RemoteClipboardClient.<op>'"
// and fails the three failing operations with the unimplemented error carrying
// the operation's name; text() answers nothing.
//
// Threads: the operations may be called from any task; the record may be
// shared between tasks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"
#include "remote_clipboard/remote_clipboard_content.hpp"
#include "runtime/task.hpp"

namespace remote_clipboard {

struct RemoteClipboardClient {
  static constexpr std::string_view dependency_key = "RemoteClipboardClient";
  static RemoteClipboardClient live_value();
  static RemoteClipboardClient preview_value();
  static RemoteClipboardClient test_value();

  std::function<runtime::Awaitable<diagnostics::Result<void>>(RemoteClipboardContent)> setContent;
  std::function<runtime::Awaitable<diagnostics::Result<RemoteClipboardContent>>()> content;
  std::function<runtime::Awaitable<diagnostics::Result<std::optional<RemoteClipboardContent>>>()> changedContent;
  std::function<runtime::Awaitable<std::optional<std::string>>()> text;
};

}  // namespace remote_clipboard
