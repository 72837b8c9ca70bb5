#pragma once
// What can be on a remote session's clipboard: any combination of an image as
// a device-independent bitmap (the Windows clipboard's bitmap form), HTML, Rich
// Text Format bytes and plain text. An absent field differs from a present
// empty one. A plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace remote_clipboard {

using Bytes = std::vector<std::uint8_t>;

struct RemoteClipboardContent {
  std::optional<Bytes> dib;
  std::optional<std::string> html;
  std::optional<Bytes> rtf;
  std::optional<std::string> text;

  friend bool operator==(const RemoteClipboardContent&, const RemoteClipboardContent&) = default;
};

}  // namespace remote_clipboard
