#include "records/connection_forms.hpp"

#include "records/connection_defaults.hpp"

namespace records {

SSHConnectionForm formOf(const SSHConnectionRecord& row) {
  SSHConnectionForm f;
  readFormFields(f, row);
  // A repeated id keeps its first forward; the form has one per id.
  for (const auto& forward : row.portForwardList.forwards) f.portForwards.append(forward);
  return f;
}

void applyForm(SSHConnectionRecord& row, const SSHConnectionForm& f) {
  writeFormFields(row, f);
  // A forward whose id repeats an earlier one's (another version may store
  // such) is not in the form; it stays among the kept elements.
  IdentifiedCollection<SSHPortForward> first;
  for (const auto& forward : row.portForwardList.forwards) {
    if (!first.append(forward))
      row.portForwardList.unrecognized.push_back(PreservedJSON::from(JsonCoding<SSHPortForward>::write(forward)));
  }
  row.portForwardList.forwards = f.portForwards.elements();
}

SFTPConnectionForm formOf(const SFTPConnectionRecord& row) {
  SFTPConnectionForm f;
  readFormFields(f, row);
  return f;
}

void applyForm(SFTPConnectionRecord& row, const SFTPConnectionForm& f) { writeFormFields(row, f); }

RDPConnectionForm formOf(const RDPConnectionRecord& row) {
  RDPConnectionForm f;
  readFormFields(f, row);
  return f;
}

void applyForm(RDPConnectionRecord& row, const RDPConnectionForm& f) { writeFormFields(row, f); }

VNCConnectionForm formOf(const VNCConnectionRecord& row) {
  VNCConnectionForm f;
  readFormFields(f, row);
  auto regions = decode_json<std::vector<VNCSavedDisplayRegion>>(row.displayRegionsJSON);
  if (regions) f.displayRegions = std::move(*regions);
  f.highPerformanceSettings = {row.highPerformanceDesktop.value(), row.highPerformanceHDR, row.highPerformanceAudio};
  return f;
}

diagnostics::Result<void> applyForm(VNCConnectionRecord& row, const VNCConnectionForm& f) {
  // Regions text that does not read as regions showed none: unless the user
  // added some, it stays for whichever version wrote it.
  bool keep_regions = f.displayRegions.empty() && !decode_json<std::vector<VNCSavedDisplayRegion>>(row.displayRegionsJSON);
  if (!keep_regions) {
    auto text = encode_json(f.displayRegions);
    if (!text) return diagnostics::Error(DatabaseErrc::InvalidValue).with_source(std::move(text).error());
    row.displayRegionsJSON = std::move(*text);
  }
  writeFormFields(row, f);
  row.highPerformanceDesktop.update(f.highPerformanceSettings.desktop);
  row.highPerformanceHDR = f.highPerformanceSettings.allowsHDR;
  row.highPerformanceAudio = f.highPerformanceSettings.soundEnabled;
  return {};
}

SSHConnectionRecord newProtocolRow(const SSHConnectionForm&) {
  SSHConnectionRecord row;
  row.forwardedEnvironmentJSON = std::string(ConnectionDefaults::forwardedEnvironmentJSON);
  row.transcriptPolicy = ConnectionDefaults::transcriptPolicy;
  return row;
}

SFTPConnectionRecord newProtocolRow(const SFTPConnectionForm&) {
  SFTPConnectionRecord row;
  setBrowserPreferences(row, newSFTPBrowserPreferences());
  return row;
}

RDPConnectionRecord newProtocolRow(const RDPConnectionForm&) { return RDPConnectionRecord{}; }

VNCConnectionRecord newProtocolRow(const VNCConnectionForm&) {
  VNCConnectionRecord row;
  row.displayRegionsJSON = "[]";
  row.resolution = ConnectionDefaults::vncResolution;
  return row;
}

}  // namespace records
