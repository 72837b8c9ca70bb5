#include "records/table.hpp"

#include <sqlite3.h>

namespace records {

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string ColumnDescriptor::fragment() const { return concat({quoted(table), ".", quoted(name)}); }

const ColumnDescriptor* TableColumns::operator[](std::string_view name) const noexcept {
  for (const auto& c : allColumns)
    if (c.name == name) return &c;
  return nullptr;
}

std::int64_t changes(DatabaseConnection& c) noexcept {
  return sqlite3_changes64(c.native());
}

std::int64_t last_insert_rowid(DatabaseConnection& c) noexcept {
  return sqlite3_last_insert_rowid(c.native());
}

}  // namespace records
