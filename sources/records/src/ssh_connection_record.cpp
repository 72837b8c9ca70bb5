/*
 * Stores a connection's port forwards as JSON text in one column and reads them back. The empty
 * list takes a shortcut in both directions through the literal text [], and other lists go through
 * the JSON coder.
 */
#include "records/ssh_connection_record.hpp"

namespace records {

diagnostics::Result<void> ColumnValue<SSHPortForwardList>::bind(Statement& s, int i, const SSHPortForwardList& v) {
  // Both lists must be empty for the shortcut, or the unrecognized elements would be lost on
  // saving.
  if (v.forwards.empty() && v.unrecognized.empty()) return s.bind_text(i, "[]");
  auto text = encode_json(v);
  if (!text) {
    return diagnostics::Error(DatabaseErrc::InvalidValue)
        .with_detail("port forwards that cannot be written as JSON")
        .with_source(std::move(text).error());
  }
  return s.bind_text(i, *text);
}

diagnostics::Result<std::optional<SSHPortForwardList>> ColumnValue<SSHPortForwardList>::read(Statement& s, int c,
                                                                                          std::string_view name) {
  auto text = ColumnValue<std::string>::read(s, c, name);
  if (!text) return std::move(text).error();
  // A NULL column gives no value at all, which differs from the empty list that [] gives.
  if (!*text) return std::optional<SSHPortForwardList>();
  // Nearly every connection has no forwards: skip the parser for them.
  if (**text == "[]") return std::optional<SSHPortForwardList>(SSHPortForwardList{});
  auto list = decode_json<SSHPortForwardList>(**text);
  if (!list) return corrupted_column(name, "text that is no JSON array").with_source(std::move(list).error());
  return std::optional<SSHPortForwardList>(std::move(*list));
}

}  // namespace records
