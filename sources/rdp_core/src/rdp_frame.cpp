/*
 * Builds frame values only after a shared check: makeFrameUpdate and makeSnapshot call checkFrame,
 * which asks frameByteCount for the least byte count, and the first error is handed back
 * unchanged.
 */
#include "rdp_core/rdp_frame.hpp"

namespace rdp_core {

diagnostics::Result<std::int64_t, RDPFrameError> frameByteCount(RDPDesktopSize size) {
  if (size.width < 1 || size.height < 1 || size.width > kMaximumFrameSide || size.height > kMaximumFrameSide)
    return RDPFrameError::invalidFrameDimensions();
  return 4 * size.width * size.height;  // at most 2^30: no overflow
}

diagnostics::Result<void, RDPFrameError> checkFrame(RDPDesktopSize size, std::size_t byteCount) {
  auto need = frameByteCount(size);
  if (!need) return need.error();
  // Surplus bytes pass: a 2 by 2 frame needs 16, so 20 are accepted and 12 give
  // invalidFrameLength(16, 12).
  if (byteCount < static_cast<std::uint64_t>(*need))
    return RDPFrameError::invalidFrameLength(*need, static_cast<std::int64_t>(byteCount));
  return {};
}

diagnostics::Result<RDPFrameUpdate, RDPFrameError> makeFrameUpdate(RDPDesktopSize size, Bytes bytes,
                                                                   std::optional<RDPFrameDamage> damage) {
  // The size has to be read here, before the bytes are moved into the shared buffer.
  if (auto ok = checkFrame(size, bytes.size()); !ok) return ok.error();
  return RDPFrameUpdate{damage, RDPFramePixels(std::move(bytes)), size};
}

diagnostics::Result<RDPFramebufferSnapshot, RDPFrameError> makeSnapshot(RDPDesktopSize size, RDPFramePixels pixels,
                                                                        std::int64_t contentVersion,
                                                                        std::optional<RDPFrameDamage> damage) {
  // The handle passed in already shares its buffer, so the snapshot refers to the same bytes as
  // the caller's copy.
  if (auto ok = checkFrame(size, pixels.bytes().size()); !ok) return ok.error();
  return RDPFramebufferSnapshot{size, std::move(pixels), contentVersion, damage};
}

}  // namespace rdp_core
