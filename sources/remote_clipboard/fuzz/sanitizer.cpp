// Clipboard content from a server: the first byte picks the part, the rest is
// its bytes; the check must answer without reading past them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote_clipboard/remote_clipboard_sanitizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  remote_clipboard::Bytes bytes(data + 1, data + size);
  remote_clipboard::RemoteClipboardContent content;
  if (data[0] & 1) {
    content.dib = bytes;
  } else {
    content.rtf = bytes;
  }
  auto r = remote_clipboard::RemoteClipboardSanitizer::sanitize(content);
  if (r && !(*r == content)) __builtin_trap();
  return 0;
}
