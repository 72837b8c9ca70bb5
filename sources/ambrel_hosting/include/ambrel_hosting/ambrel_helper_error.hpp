// The failures of hosting this computer that a person sees: as a thrown error,
// or inside the hosting state's failure message.
#pragma once

#include <exception>
#include <string_view>

namespace ambrel_hosting {

class AmbrelHelperError : public std::exception {
 public:
  enum class Case {
    EndpointClosed,  ///< the engine host stopped serving
    Missing,         ///< the main product's sharing helper is not installed
    NeedsApproval,   ///< the sharing helper's login item waits for the person's approval
    NotHosting,      ///< the sharing helper did not start hosting in time
  };
  explicit AmbrelHelperError(Case c) noexcept : case_(c) {}

  Case kind() const noexcept { return case_; }
  /// The fixed English description.
  static std::string_view description(Case c) noexcept;
  const char* what() const noexcept override { return description(case_).data(); }
  bool operator==(const AmbrelHelperError& o) const noexcept { return case_ == o.case_; }

 private:
  Case case_;
};

}  // namespace ambrel_hosting
