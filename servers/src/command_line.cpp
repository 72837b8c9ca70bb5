/*
 * Parses long options against a table given at construction and prints a usage text built from the
 * same table. read must run first: it fills given_, which has, value, number and seconds then look
 * things up in. A mistake goes through fail, which prints one line and sets the exit status to 2,
 * while the failing call returns false or nullopt so that the caller can stop.
 */
#include "servers/command_line.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace servers {

CommandLine::CommandLine(std::string program, std::string summary, std::vector<Option> options)
    : program_(std::move(program)), summary_(std::move(summary)), options_(std::move(options)) {}

// The pointer leads into options_ and holds as long as that vector is unchanged. Null means no
// such option.
const Option* CommandLine::find(std::string_view name) const {
  for (const auto& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

void CommandLine::fail(const std::string& what) {
  std::cerr << program_ << ": " << what << " (see " << program_ << " --help)\n";
  exit_status_ = 2;
}

bool CommandLine::read(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage();
      // Help also returns false, so the caller stops as it does on a mistake; the status 0 tells
      // the two apart.
      exit_status_ = 0;
      return false;
    }
    // "--name=value" reads as "--name value".
    std::string_view name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 0);
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--path=/a=b" gives the name "path" and the value "/a=b".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Without the leading "--" nothing is looked up, so a bare "port" is refused as unknown.
    const Option* option = arg.rfind("--", 0) == 0 ? find(name) : nullptr;
    if (option == nullptr) {
      fail("unknown option \u201c" + std::string(arg) + "\u201d");
      return false;
    }
    if (option->value_name.empty()) {
      if (inline_value) {
        fail("--" + option->name + " takes no value");
        return false;
      }
      // The empty text is only there to make has() true for a flag.
      given_[option->name] = "";
      continue;
    }
    if (inline_value) {
      given_[option->name] = *inline_value;
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one that starts with "--". An option
      // given twice keeps its last value.
      given_[option->name] = argv[++i];
    } else {
      fail("--" + option->name + " needs " + option->value_name);
      return false;
    }
  }
  return true;
}

bool CommandLine::has(std::string_view name) const {
  return given_.find(name) != given_.end();
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
  const auto it = given_.find(name);
  if (it == given_.end()) return std::nullopt;
  return it->second;
}

// An absent option gives the fallback, which is not checked against max. The digits must fill the
// whole text: "12x", "-1", an empty value and a number too big for 64 bits all fail.
std::optional<std::uint64_t> CommandLine::number(std::string_view name, std::uint64_t fallback,
                                                 std::uint64_t max) {
  const auto text = value(name);
  if (!text) return fallback;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || n > max) {
    fail("--" + std::string(name) + " takes a whole number from 0 to " + std::to_string(max) +
         ", not \u201c" + *text + "\u201d");
    return std::nullopt;
  }
  return n;
}

std::optional<double> CommandLine::seconds(std::string_view name, double fallback) {
  const auto text = value(name);
  if (!text) return fallback;
  char* end = nullptr;
  const double s = std::strtod(text->c_str(), &end);
  // Up to a day: longer is no deadline a server needs, and stays far inside a duration's range.
  if (text->empty() || end != text->c_str() + text->size() || !(s > 0) || s > 86'400) {
    fail("--" + std::string(name) + " takes a number of seconds above 0, not \u201c" + *text + "\u201d");
    return std::nullopt;
  }
  return s;
}

std::string CommandLine::usage() const {
  std::string out = "Usage: " + program_ + " [OPTION]...\n" + summary_ + "\n\nOptions:\n";
  std::size_t width = 6;  // "--help"
  for (const auto& o : options_) {
    // Counts "--", the name, and a space before the value name: "--port PORT" is 2 + 4 + 1 + 4 =
    // 11.
    width = std::max(width, o.name.size() + 2 + (o.value_name.empty() ? 0 : o.value_name.size() + 1));
  }
  auto line = [&](const std::string& left, const std::string& help) {
    // width is at least as long as each left part, so the unsigned subtraction cannot wrap.
    out += "  " + left + std::string(width - left.size() + 2, ' ') + help + "\n";
  };
  for (const auto& o : options_)
    line("--" + o.name + (o.value_name.empty() ? "" : " " + o.value_name), o.help);
  line("--help", "print this text and exit");
  out +=
      "\nExit status: 0 after SIGTERM or SIGINT, 1 when it cannot start (an address in\n"
      "use, a certificate that cannot be read), 2 for a mistake on the command line.\n";
  return out;
}

}  // namespace servers
