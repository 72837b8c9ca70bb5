// An in-memory keychain for tests, whose dates the test sets.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ambrel_hosting/ambrel_keys.hpp"

namespace ambrel_hosting {

struct FakeKeychain {
  std::map<std::pair<AmbrelKeyItem, std::string>, AmbrelKeychainEntry> items;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + std::chrono::hours(1000);
  int writes = 0;

  // A client whose calls read and change `items`; its body is compiled once, in fake_keychain.cpp.
  AmbrelKeychainClient client();
};

}  // namespace ambrel_hosting
