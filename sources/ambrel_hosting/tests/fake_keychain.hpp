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

  AmbrelKeychainClient client() {
    return {
        .entries =
            [this](AmbrelKeyItem item) {
              std::vector<AmbrelKeychainEntry> out;
              for (const auto& [key, e] : items) {
                if (key.first == item) out.push_back(e);
              }
              return out;
            },
        .add =
            [this](AmbrelKeyItem item, std::string account, Bytes data) {
              if (items.contains({item, account})) throw AmbrelKeyError::keychain(kDuplicateItem);
              ++writes;
              items[{item, account}] = {account, std::move(data), now};
            },
        .deleteItem = [this](AmbrelKeyItem item, std::string account) { items.erase({item, account}); },
        .update =
            [this](AmbrelKeyItem item, std::string account, Bytes data) {
              if (!items.contains({item, account})) throw AmbrelKeyError::keychain(kItemNotFound);
              ++writes;
              items[{item, account}] = {account, std::move(data), now};
            },
    };
  }
};

}  // namespace ambrel_hosting
