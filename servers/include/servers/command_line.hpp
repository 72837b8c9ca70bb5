#pragma once
// The command line of a server program: options "--name VALUE" and flags "--name", each
// declared with a line of help, and "--help", which prints the usage and starts nothing. An
// option the program does not know, one without its value, or a value that does not read is
// named on standard error and ends the program with status 2.
//
//   servers::CommandLine line("relay_server", "A relay server for Kestrune Ambrel.", {
//       {"port", "PORT", "the HTTPS port (default 7842)"},
//       {"control", "", "read control lines on standard input"}});
//   if (!line.read(argc, argv)) return line.exit_status();
//   const auto port = line.number("port", 7842, 65535);
//   if (!port) return line.exit_status();
//
// One thread; the program's main reads it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace servers {

struct Option {
  std::string name;        // without its "--"
  std::string value_name;  // what the value is called in the usage; empty for a flag
  std::string help;        // one line
};

class CommandLine {
 public:
  CommandLine(std::string program, std::string summary, std::vector<Option> options);

  // Reads the arguments. False when the program ends now with exit_status(): 0 after --help
  // (the usage is on standard output), 2 after a mistake (said on standard error).
  bool read(int argc, const char* const* argv);
  [[nodiscard]] int exit_status() const noexcept { return exit_status_; }

  [[nodiscard]] bool has(std::string_view name) const;
  // The value of an option given with one; none when it was not given.
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  // The option's value as a whole number from 0 to `max`, or `fallback` when it was not given.
  // None after saying on standard error that the value does not read (exit_status() is then 2).
  [[nodiscard]] std::optional<std::uint64_t> number(std::string_view name, std::uint64_t fallback,
                                                    std::uint64_t max);
  // The same for a number of seconds, fractions allowed, above 0.
  [[nodiscard]] std::optional<double> seconds(std::string_view name, double fallback);
  // Says `what` on standard error as this program's mistake; exit_status() is then 2.
  void fail(const std::string& what);

  // The usage text --help prints.
  [[nodiscard]] std::string usage() const;

 private:
  [[nodiscard]] const Option* find(std::string_view name) const;

  std::string program_;
  std::string summary_;
  std::vector<Option> options_;
  std::map<std::string, std::string, std::less<>> given_;
  int exit_status_ = 0;
};

}  // namespace servers
