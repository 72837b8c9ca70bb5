/*
 * Builds a keychain client over one in-memory map: its calls capture the fake itself, so a test
 * that edits `items` or `now` directly changes what the client does next, and the fake must
 * outlive the client.
 */
#include "fake_keychain.hpp"

namespace ambrel_hosting {

AmbrelKeychainClient FakeKeychain::client() {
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
            // Refused before the count, so `writes` holds successful saves alone.
            if (items.contains({item, account})) throw AmbrelKeyError::keychain(KeychainStep::Saving, kDuplicateItem);
            ++writes;
            items[{item, account}] = {account, std::move(data), now};
          },
      .deleteItem =
          [this](AmbrelKeyItem item, std::string account) {
            // Erasing an absent item is no error.
            items.erase({item, account});
          },
      .update =
          [this](AmbrelKeyItem item, std::string account, Bytes data) {
            // An update creates nothing: the item must exist.
            if (!items.contains({item, account})) throw AmbrelKeyError::keychain(KeychainStep::Saving, kItemNotFound);
            ++writes;
            items[{item, account}] = {account, std::move(data), now};
          },
  };
}

}  // namespace ambrel_hosting
