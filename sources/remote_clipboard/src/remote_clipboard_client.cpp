/*
 * Builds the client's ready-made values. The live value is the preview one, whose operations
 * succeed at once with nothing in them, while the test value's operations come from the
 * dependencies helpers.
 */
#include "remote_clipboard/remote_clipboard_client.hpp"

#include "dependencies/unimplemented.hpp"

namespace remote_clipboard {

RemoteClipboardClient RemoteClipboardClient::live_value() { return preview_value(); }

RemoteClipboardClient RemoteClipboardClient::preview_value() {
  return {
      .setContent = [](RemoteClipboardContent) -> runtime::Awaitable<diagnostics::Result<void>> { co_return diagnostics::Result<void>(); },
      .content = []() -> runtime::Awaitable<diagnostics::Result<RemoteClipboardContent>> {
        // Success with all four fields absent, which differs from fields that are present but
        // empty.
        co_return RemoteClipboardContent{};
      },
      .changedContent = []() -> runtime::Awaitable<diagnostics::Result<std::optional<RemoteClipboardContent>>> {
        // Names the optional type so that this is a successful "no change" and not an error.
        co_return std::optional<RemoteClipboardContent>();
      },
      .text = []() -> runtime::Awaitable<std::optional<std::string>> { co_return std::nullopt; },
  };
}

RemoteClipboardClient RemoteClipboardClient::test_value() {
  // text() has no error in its return type, so it takes the plain helper.
  return {
      .setContent = dependencies::unimplemented_failing("RemoteClipboardClient", "setContent"),
      .content = dependencies::unimplemented_failing("RemoteClipboardClient", "content"),
      .changedContent = dependencies::unimplemented_failing("RemoteClipboardClient", "changedContent"),
      .text = dependencies::unimplemented("RemoteClipboardClient", "text"),
  };
}

}  // namespace remote_clipboard
