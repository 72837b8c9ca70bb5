#include "records/connection_forms.hpp"

#include "records/connection_defaults.hpp"

namespace records {

SSHConnectionDraft formOf(const SSHConnectionRecord& row) {
  SSHConnectionDraft f;
  readFormFields(f, row);
  // A repeated id keeps its first forward; the form has one per id.
  for (const auto& forward : row.portForwardList.forwards) f.portForwards.append(forward);
  return f;
}

void applyForm(SSHConnectionRecord& row, const SSHConnectionDraft& f) {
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

SFTPConnectionDraft formOf(const SFTPConnectionRecord& row) {
  SFTPConnectionDraft f;
  readFormFields(f, row);
  return f;
}

void applyForm(SFTPConnectionRecord& row, const SFTPConnectionDraft& f) { writeFormFields(row, f); }

RDPConnectionDraft formOf(const RDPConnectionRecord& row) {
  RDPConnectionDraft f;
  readFormFields(f, row);
  return f;
}

void applyForm(RDPConnectionRecord& row, const RDPConnectionDraft& f) { writeFormFields(row, f); }

VNCConnectionDraft formOf(const VNCConnectionRecord& row) {
  VNCConnectionDraft f;
  readFormFields(f, row);
  auto regions = decode_json<std::vector<VNCSavedDisplayRegion>>(row.displayRegionsJSON);
  if (regions) f.displayRegions = std::move(*regions);
  f.highPerformanceSettings = {row.highPerformanceDesktop.value(), row.highPerformanceHDR, row.highPerformanceAudio};
  return f;
}

diagnostics::Result<void> applyForm(VNCConnectionRecord& row, const VNCConnectionDraft& f) {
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

SSHConnectionRecord newProtocolRow(const SSHConnectionDraft&) {
  SSHConnectionRecord row;
  row.forwardedEnvironmentJSON = std::string(ConnectionDefaults::forwardedEnvironmentJSON);
  row.transcriptPolicy = ConnectionDefaults::transcriptPolicy;
  return row;
}

SFTPConnectionRecord newProtocolRow(const SFTPConnectionDraft&) {
  SFTPConnectionRecord row;
  setBrowserPreferences(row, newSFTPBrowserPreferences());
  return row;
}

RDPConnectionRecord newProtocolRow(const RDPConnectionDraft&) { return RDPConnectionRecord{}; }

VNCConnectionRecord newProtocolRow(const VNCConnectionDraft&) {
  VNCConnectionRecord row;
  row.displayRegionsJSON = "[]";
  row.resolution = ConnectionDefaults::vncResolution;
  return row;
}

}  // namespace records
