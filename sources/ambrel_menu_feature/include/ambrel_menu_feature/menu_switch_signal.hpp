#pragma once
// The reach switch's signal as the menu reaches it: post() after writing
// "ambrelPaused", postings() to hear every post (this process's and the other
// processes'), each delivery an empty value meaning "read the switch again".
// A postings() stream whose registration failed is over at once.
//
// Live value: the process's switch (ambrel_hosting::AmbrelSwitch). Test value:
// each operation reports "Unimplemented: 'AmbrelSwitchSignalClient.<name>'"
// (the switch client's name as the issue texts give it, although the type is
// named apart from switch_signal::AmbrelSwitchSignalClient, the bus client it
// sits on); postings() then gives a stream that is already over.

#include <functional>
#include <string_view>
#include <variant>

#include "runtime/stream.hpp"
#include "runtime/task.hpp"

namespace ambrel_menu_feature {

using SwitchPostings = runtime::AsyncStream<std::monostate>;

struct MenuSwitchSignalClient {
  static constexpr std::string_view dependency_key = "ambrelSwitchSignal";
  static MenuSwitchSignalClient live_value();
  static MenuSwitchSignalClient test_value();

  std::function<runtime::Awaitable<void>()> post;
  std::function<runtime::Awaitable<SwitchPostings>()> postings;
};

/// A stream that is already over.
SwitchPostings ended_postings();

}  // namespace ambrel_menu_feature
