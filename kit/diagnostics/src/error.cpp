/*
 * Turns error codes into text and builds the Error values that carry them. An ErrorDomain looks a
 * code up in its table; an Error keeps a pointer to that category plus the code, so texts are
 * looked up when asked for, not when the error is made. Causes form a singly linked chain through
 * source_, which report() walks in a loop and debug_structure() by recursion. One process-wide
 * atomic flag decides, at construction, whether an Error keeps its location.
 */
#include "diagnostics/error.hpp"

#include <atomic>
#include <cstdlib>

#include "diagnostics/result.hpp"

namespace diagnostics {

namespace {
bool capture_from_env() {
  const char* v = std::getenv("KR_ERROR_LOCATIONS");
  return v != nullptr && std::string_view(v) == "1";
}

std::atomic<bool>& capture_flag() {
  // The environment is read once, on the first call from anywhere; later changes to the variable
  // have no effect. Relaxed access suffices because the flag guards no other data.
  static std::atomic<bool> flag{capture_from_env()};
  return flag;
}

std::string display_of(const std::error_category* category, int code, const std::string& message) {
  if (!message.empty()) return message;
  if (category == nullptr) return {};
  return category->message(code);
}
}  // namespace

ErrorDomain::ErrorDomain(const char* name, std::initializer_list<ErrorCase> cases)
    : name_(name), cases_(cases) {}

const ErrorCase* ErrorDomain::find(int code) const noexcept {
  // With duplicate codes the first entry wins.
  for (const auto& c : cases_)
    if (c.code == code) return &c;
  return nullptr;
}

std::string ErrorDomain::message(int code) const {
  const ErrorCase* c = find(code);
  if (c == nullptr) return std::string(name_) + "::" + std::to_string(code);
  if (!c->message.empty()) return std::string(c->message);
  return std::string(name_) + "::" + std::string(c->name);
}

std::string_view ErrorDomain::case_name(int code) const noexcept {
  const ErrorCase* c = find(code);
  return c == nullptr ? std::string_view{} : c->name;
}

void set_location_capture(bool on) noexcept {
  capture_flag().store(on, std::memory_order_relaxed);
}
bool location_capture() noexcept {
  return capture_flag().load(std::memory_order_relaxed);
}

Meta Meta::here(std::source_location loc) noexcept {
  Meta m;
  if (location_capture()) m.location = loc;
  return m;
}

std::string Meta::to_string() const {
  if (!location) return "None";
  return std::string(location->file_name()) + ":" + std::to_string(location->line()) + ":" +
         std::to_string(location->column());
}

Error::Error(const ErrorDomain& domain, int code, std::string message, std::source_location loc)
    : category_(&domain), code_(code), message_(std::move(message)), meta_(Meta::here(loc)) {}

Error Error::from_error_code(std::error_code ec, std::source_location loc) {
  Error e;
  // Even a code of 0 gives a non-empty Error, because empty() tests only the category.
  e.category_ = &ec.category();
  e.code_ = ec.value();
  e.meta_ = Meta::here(loc);
  return e;
}

Error& Error::with_source(Error source) & {
  // Copies of this Error share the one immutable cause; a second call replaces the earlier cause.
  source_ = std::make_shared<const Error>(std::move(source));
  return *this;
}
Error&& Error::with_source(Error source) && {
  // Inside the function *this is an lvalue, so this picks the & overload and does not recurse.
  return std::move(with_source(std::move(source)));
}

Error& Error::with_field(std::string name, std::string value) & {
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}
Error&& Error::with_field(std::string name, std::string value) && {
  return std::move(with_field(std::move(name), std::move(value)));
}

Error& Error::with_detail(std::string detail) & {
  detail_ = std::move(detail);
  return *this;
}
Error&& Error::with_detail(std::string detail) && {
  return std::move(with_detail(std::move(detail)));
}

const ErrorDomain* Error::domain() const noexcept {
  // The cast yields null both for an empty error and for a foreign category such as
  // std::generic_category().
  return dynamic_cast<const ErrorDomain*>(category_);
}

std::string_view Error::domain_name() const noexcept {
  return category_ == nullptr ? std::string_view{} : std::string_view(category_->name());
}

std::string_view Error::case_name() const noexcept {
  const ErrorDomain* d = domain();
  return d == nullptr ? std::string_view{} : d->case_name(code_);
}

std::error_code Error::error_code() const noexcept {
  if (category_ == nullptr) return {};
  return {code_, *category_};
}

std::string Error::to_string() const {
  return display_of(category_, code_, message_);
}

std::string Error::report() const {
  std::string out = to_string();
  if (!detail_.empty()) out += " (" + detail_ + ")";
  if (!source_) return out;
  out += "\n\nCaused by:";
  // A single cause is printed without an index; two or more are numbered from 0, outermost first.
  const bool numbered = source_->source_ != nullptr;
  int index = 0;
  for (const Error* it = source_.get(); it != nullptr; it = it->source_.get(), ++index) {
    out += "\n    ";
    if (numbered) out += std::to_string(index) + ": ";
    out += it->to_string();
    if (!it->detail_.empty()) out += " (" + it->detail_ + ")";
  }
  return out;
}

std::string Error::debug_structure() const {
  if (category_ == nullptr) return "None";
  std::string name(case_name());
  // Foreign categories and unknown codes have no case name, so code 9 missing from SendError
  // prints as "SendError::9 { meta: None }".
  if (name.empty()) name = std::string(domain_name()) + "::" + std::to_string(code_);
  std::string out = name + " { ";
  for (const auto& [field, value] : fields_) out += field + ": " + value + ", ";
  if (!detail_.empty()) out += "detail: \"" + detail_ + "\", ";
  if (source_) out += "source: " + source_->debug_structure() + ", ";
  out += "meta: " + meta_.to_string() + " }";
  return out;
}

namespace detail {
void throw_bad_result_access() {
  throw BadResultAccess();
}
}  // namespace detail

}  // namespace diagnostics
