#pragma once
// Between the editable forms and the protocol rows of saved connections.
//
// formOf(row) is what the user edits; applyForm(row, form) writes an edited
// form back into a row and keeps what the form does not carry: the key and
// dates (the store's), a secure-shell row's forwarded environment, its
// compatibility date and the port-forward elements this version cannot read;
// an SFTP row's browser preferences; a screen-sharing row's device model,
// resolution and keyboard-language syncing. An enumeration the user left as it
// was keeps a stored text this version does not know.
//
// Pairs that differ in form: a secure-shell row's absent mosh server path,
// mosh port range and start-up command are "" in the form; a remote-desktop
// row's absent pinned fingerprint is ""; a screen-sharing row's display
// regions are JSON text, which the form holds as a list (a text that does not
// read as regions shows no regions, and stays as it is unless the user adds
// some); its three high-performance columns are the form's one value
// (desktop - "highPerformanceDesktop", allowsHDR - "highPerformanceHDR",
// soundEnabled - "highPerformanceAudio").
//
// The fields a form shares with its row are copied by walking the form's keys
// (form_fields.hpp); only the pairs above that differ in more than an
// optional text or a synced case are converted by hand.

#include <string>

#include "diagnostics/result.hpp"
#include "records/rdp_connection_form.hpp"
#include "records/rdp_connection_record.hpp"
#include "records/sftp_connection_form.hpp"
#include "records/sftp_connection_record.hpp"
#include "records/ssh_connection_form.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/vnc_connection_form.hpp"
#include "records/vnc_connection_record.hpp"

namespace records {

/// The row type and kind of each form.
template <class Form>
struct ConnectionFormTraits;
template <>
struct ConnectionFormTraits<SSHConnectionForm> {
  using Row = SSHConnectionRecord;
  static constexpr ConnectionKind kind = ConnectionKind::Ssh;
};
template <>
struct ConnectionFormTraits<SFTPConnectionForm> {
  using Row = SFTPConnectionRecord;
  static constexpr ConnectionKind kind = ConnectionKind::Sftp;
};
template <>
struct ConnectionFormTraits<VNCConnectionForm> {
  using Row = VNCConnectionRecord;
  static constexpr ConnectionKind kind = ConnectionKind::Vnc;
};
template <>
struct ConnectionFormTraits<RDPConnectionForm> {
  using Row = RDPConnectionRecord;
  static constexpr ConnectionKind kind = ConnectionKind::Rdp;
};

SSHConnectionForm formOf(const SSHConnectionRecord& row);
SFTPConnectionForm formOf(const SFTPConnectionRecord& row);
RDPConnectionForm formOf(const RDPConnectionRecord& row);
VNCConnectionForm formOf(const VNCConnectionRecord& row);

void applyForm(SSHConnectionRecord& row, const SSHConnectionForm& form);
void applyForm(SFTPConnectionRecord& row, const SFTPConnectionForm& form);
void applyForm(RDPConnectionRecord& row, const RDPConnectionForm& form);
/// Fails (invalidValue) only for region texts that are not valid UTF-8.
diagnostics::Result<void> applyForm(VNCConnectionRecord& row, const VNCConnectionForm& form);

/// A protocol row of a new connection: the settings no form carries at their
/// defaults, every other field empty until applyForm and the store fill it.
SSHConnectionRecord newProtocolRow(const SSHConnectionForm&);
SFTPConnectionRecord newProtocolRow(const SFTPConnectionForm&);
RDPConnectionRecord newProtocolRow(const RDPConnectionForm&);
VNCConnectionRecord newProtocolRow(const VNCConnectionForm&);

}  // namespace records
