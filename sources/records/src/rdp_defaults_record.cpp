/*
 * Describes a change to one field of the RDP defaults as a variant whose index says which field it
 * is. That index picks the name in field, the case path in allCasePaths and the assignment in
 * apply, so the three must agree on the order.
 */
#include "records/rdp_defaults_record.hpp"

namespace records {

namespace {
// Order follows the variant's alternatives: index 1 is colorDepth here and in apply.
constexpr std::string_view kFields[] = {"usesSharedClipboard", "colorDepth", "keyboardMode", "resolution"};
}

const std::vector<sync_runtime_models::AnyCasePath<RDPDefaultsMutation>>& RDPDefaultsMutation::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<RDPDefaultsMutation>> paths = {
      {kFields[0], 0}, {kFields[1], 1}, {kFields[2], 2}, {kFields[3], 3}};
  return paths;
}

std::string_view RDPDefaultsMutation::field() const noexcept { return kFields[value.index()]; }

void RDPDefaultsMutation::apply(RDPDefaultsRecord& row) const {
  switch (value.index()) {
    case 0:
      row.usesSharedClipboard = std::get<0>(value);
      break;
    case 1:
      row.colorDepth = std::get<1>(value);
      break;
    case 2:
      row.keyboardMode = std::get<2>(value);
      break;
    default:
      row.resolution = std::get<3>(value);
      break;
  }
}

}  // namespace records
