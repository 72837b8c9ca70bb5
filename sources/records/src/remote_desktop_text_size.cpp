/*
 * Applies one change to either the RDP or the VNC defaults, for the two settings both rows have.
 * Both apply overloads go through one template, which works because the two row types name these
 * fields alike. The variant index also selects the field name and the case path.
 */
#include "records/remote_desktop_text_size.hpp"

#include "records/rdp_defaults_record.hpp"
#include "records/vnc_defaults_record.hpp"

namespace records {

namespace {
constexpr std::string_view kFields[] = {"textSize", "usesSharedClipboard"};

template <class Row>
void apply_to(const RemoteDesktopDefaultsMutation::Value& value, Row& row) {
  // A variant holds one alternative at a time, so at most one of these two assignments runs.
  if (const auto* size = std::get_if<0>(&value)) row.textSize = *size;
  if (const auto* shared = std::get_if<1>(&value)) row.usesSharedClipboard = *shared;
}
}  // namespace

const std::vector<sync_runtime_models::AnyCasePath<RemoteDesktopDefaultsMutation>>&
RemoteDesktopDefaultsMutation::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<RemoteDesktopDefaultsMutation>> paths = {{kFields[0], 0},
                                                                                                     {kFields[1], 1}};
  return paths;
}

std::string_view RemoteDesktopDefaultsMutation::field() const noexcept { return kFields[value.index()]; }
void RemoteDesktopDefaultsMutation::apply(RDPDefaultsRecord& row) const { apply_to(value, row); }
void RemoteDesktopDefaultsMutation::apply(VNCDefaultsRecord& row) const { apply_to(value, row); }

}  // namespace records
