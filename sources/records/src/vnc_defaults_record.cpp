/*
 * Represents a change to one field of the VNC defaults as a variant whose index says which field
 * it is. The same index picks the name in kFields, the case path and the branch in apply, so the
 * three orders must match the variant's alternatives.
 */
#include "records/vnc_defaults_record.hpp"

namespace records {

namespace {
constexpr std::string_view kFields[] = {"usesSharedClipboard",  "highPerformanceDesktop", "highPerformanceHDR",
                                        "highPerformanceAudio", "naturalScrollDirection", "qualityPreset",
                                        "scalingMode"};
}

const std::vector<sync_runtime_models::AnyCasePath<VNCDefaultsMutation>>& VNCDefaultsMutation::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<VNCDefaultsMutation>> paths = {
      {kFields[0], 0}, {kFields[1], 1}, {kFields[2], 2}, {kFields[3], 3},
      {kFields[4], 4}, {kFields[5], 5}, {kFields[6], 6}};
  return paths;
}

std::string_view VNCDefaultsMutation::field() const noexcept { return kFields[value.index()]; }

void VNCDefaultsMutation::apply(VNCDefaultsRecord& row) const {
  // Access is by index, not by type, so alternatives that share a type still reach their own
  // fields.
  switch (value.index()) {
    case 0:
      row.usesSharedClipboard = std::get<0>(value);
      break;
    case 1:
      row.highPerformanceDesktop = std::get<1>(value);
      break;
    case 2:
      row.highPerformanceHDR = std::get<2>(value);
      break;
    case 3:
      row.highPerformanceAudio = std::get<3>(value);
      break;
    case 4:
      row.naturalScrollDirection = std::get<4>(value);
      break;
    case 5:
      row.qualityPreset = std::get<5>(value);
      break;
    // Index 6 lands here; with another index std::get<6> would throw.
    default:
      row.scalingMode = std::get<6>(value);
      break;
  }
}

}  // namespace records
