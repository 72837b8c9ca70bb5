// Items in the desktop's Secret Service, through libsecret on a GDBus
// connection of our own (so the bus can be any address, not only the process's
// session bus singleton).

#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <libsecret/secret.h>

#include "backend.hpp"

namespace secret_service::detail {

namespace {

using diagnostics::Error;
using diagnostics::Result;

// Finds, writes and deletes keyring items through blocking D-Bus and libsecret calls.
// connect_secret_service waits for an open session bus, checks that a Secret Service runs or can
// be started, and builds a SecretServiceItems from the connection, service and schema; a null
// backend without an error means there is no service to use. Searching, storing and removing go
// through find, which checks the attributes and gathers the matches, and then unlock where locked
// items stand in the way. GLib failures pass through from_gerror, which throws on cancellation, so
// the entry points catch CancelledError and rethrow it as Cancelled.
constexpr const char* kServiceName = "org.freedesktop.secrets";

// Owns one pointer and releases it with Free, which is part of the type, so the wrapper stores
// nothing but the pointer. Null means empty and is not passed to Free.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* x) : p(x) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // The source is left null, so its destructor frees nothing and the pointer has one owner at a
  // time.
  Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  T* get() const { return p; }
  // For C calls that return through a T** parameter. A pointer already held is not released first,
  // so pass an empty wrapper; GLib also requires a GError* to be null before a call may set it.
  T** out() { return &p; }
};

// secret_value_unref takes an untyped pointer, while Owned needs a function taking SecretValue*;
// this adapter makes the types fit.
void unref_value(SecretValue* v) { secret_value_unref(v); }
using OwnedError = Owned<GError, g_error_free>;
using OwnedHash = Owned<GHashTable, g_hash_table_unref>;
using OwnedValue = Owned<SecretValue, unref_value>;
using OwnedSchema = Owned<SecretSchema, secret_schema_unref>;

// The counterpart of Owned for GObjects: it holds one reference and drops it on destruction. The
// constructor takes over the caller's reference and adds none, so a borrowed object needs
// g_object_ref first.
template <class T>
struct OwnedObject {
  T* p = nullptr;
  OwnedObject() = default;
  explicit OwnedObject(T* x) : p(x) {}
  ~OwnedObject() {
    if (p) g_object_unref(p);
  }
  OwnedObject(const OwnedObject&) = delete;
  OwnedObject& operator=(const OwnedObject&) = delete;
  OwnedObject(OwnedObject&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  OwnedObject& operator=(OwnedObject&& o) noexcept {
    // Without this test, assigning an object to itself would drop the reference and then keep
    // using the pointer.
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  T* get() const { return p; }
};

// A GList of SecretItem*, each owned, and the object paths of those the
// service reported locked.
struct ItemList {
  GList* list = nullptr;
  std::set<std::string> locked;
  // Drops one reference per element and then frees the nodes; a null list is simply empty. A copy
  // would release the same elements twice, so lists are passed by reference or in a unique_ptr.
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  std::size_t size() const { return g_list_length(list); }
  // Either source is enough: the item's cached property, or its path in the set the service
  // reported. An item whose cache still says unlocked therefore counts as locked if SearchItems
  // listed it so.
  bool is_locked(SecretItem* item) const {
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    return secret_item_get_locked(item) || (path != nullptr && locked.count(path) > 0);
  }
};

class GCancelToken final : public CancelToken {
 public:
  GCancelToken() : c_(g_cancellable_new()) {}
  ~GCancelToken() override { g_object_unref(c_); }
  // GCancellable may be cancelled from another thread, which is what lets a waiter interrupt a
  // call that is blocking the worker.
  void cancel() override { g_cancellable_cancel(c_); }
  bool is_cancelled() const override { return g_cancellable_is_cancelled(c_); }
  void* native() override { return c_; }

 private:
  GCancellable* c_;
};

// The cast is valid for tokens whose native() returns a GCancellable*, as those from
// make_cancel_token do.
GCancellable* gcancellable(CancelToken& c) { return static_cast<GCancellable*>(c.native()); }

// Carries a cancellation from from_gerror up to the enclosing public function, past the Result
// returns in between. It must not leave this file: a new function that calls from_gerror needs a
// catch there or in its caller.
struct CancelledError : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// A GError as our error; the caller's own cancellation is thrown instead.
Error from_gerror(const GError* e, SecretErrc fallback = SecretErrc::ServiceFailed) {
  // Tested before anything else, so a cancelled call is not reported as a service failure.
  if (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) throw CancelledError();
  SecretErrc code = fallback;
  // GError codes are numbered per domain, so the code means something only once the domain has
  // matched.
  if (e != nullptr && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) code = SecretErrc::Locked;
  Error err(code);
  if (e != nullptr && e->message != nullptr) err.with_detail(e->message);
  return err;
}

OwnedHash to_hash(const Attributes& attrs) {
  // The table frees keys and values with g_free, hence the g_strdup copies below; attrs need not
  // outlive the result.
  OwnedHash h(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto& [k, v] : attrs) g_hash_table_insert(h.get(), g_strdup(k.c_str()), g_strdup(v.c_str()));
  return h;
}

Attributes from_hash(GHashTable* h) {
  Attributes out;
  GHashTableIter it;
  gpointer k = nullptr;
  gpointer v = nullptr;
  g_hash_table_iter_init(&it, h);
  while (g_hash_table_iter_next(&it, &k, &v)) {
    std::string key(static_cast<const char*>(k));
    // libsecret keeps the schema name among the attributes under this key. It is left out so that
    // callers get back the attributes they use themselves.
    if (key == "xdg:schema") continue;
    out.emplace(std::move(key), static_cast<const char*>(v));
  }
  return out;
}

std::optional<Date> date_of(guint64 seconds) {
  // Zero stands for a time the service did not give, and becomes no date instead of 1 January
  // 1970.
  if (seconds == 0) return std::nullopt;
  return Date(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// The unique name that owns org.freedesktop.secrets now; empty when none does (or the bus
// cannot say).
std::string service_owner(GDBusConnection* c) {
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetNameOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r == nullptr) return {};
  const gchar* owner = nullptr;
  // With "&s" the pointer leads into r, so the string has to be copied before r is released.
  g_variant_get(r, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(r);
  return out;
}

class SecretServiceItems final : public ItemBackend {
 public:
  SecretServiceItems(OwnedObject<GDBusConnection> connection, OwnedObject<SecretService> service, OwnedSchema schema,
                     std::vector<std::string> names)
      : connection_(std::move(connection)),
        service_(std::move(service)),
        schema_(std::move(schema)),
        names_(std::move(names)),
        owner_(service_owner(connection_.get())) {}

  // The session opened with the service belongs to the daemon that served it: once another
  // daemon owns the name (the keyring restarted), every call would fail, so a new one is opened.
  bool usable() const override {
    // The closed test comes first and spares a call on a dead connection. Unique names are not
    // reused on a bus: if owner_ is ":1.42" and a restarted daemon holds ":1.57", the result is
    // false and the caller has to connect again.
    return !g_dbus_connection_is_closed(connection_.get()) && service_owner(connection_.get()) == owner_;
  }

  // A keyring started on demand by the bus (no login keyring) has no collection behind the
  // alias "default" until someone creates one.
  Result<bool> has_default_collection(CancelToken& cancel) override {
    try {
      OwnedError error;
      GVariant* reply = g_dbus_connection_call_sync(
          connection_.get(), kServiceName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
          g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, gcancellable(cancel),
          error.out());
      if (reply == nullptr) return from_gerror(error.get());
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      // ReadAlias answers with the path "/" when nothing is behind the alias, so a successful
      // reply alone does not prove there is a collection.
      const bool present = path != nullptr && std::strcmp(path, "/") != 0;
      g_variant_unref(reply);
      return present;
    } catch (const CancelledError&) {
      throw Cancelled{};
    }
  }

  Result<std::vector<Item>> search(const Attributes& match, const Access& access, CancelToken& cancel) override {
    try {
      auto found = find(match, cancel);
      if (!found) return std::move(found).error();
      ItemList& items = **found;
      // Attributes, label and dates are read without unlocking, so a search that doesn't ask for
      // secrets raises no prompt. Otherwise all locked matches are unlocked before the first is
      // read.
      if (access.load_secrets) {
        if (auto unlocked = unlock(items, access, cancel); !unlocked) return std::move(unlocked).error();
      }
      std::vector<Item> out;
      for (GList* l = items.list; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        Item i;
        OwnedHash attrs(secret_item_get_attributes(item));
        i.attributes = from_hash(attrs.get());
        gchar* label = secret_item_get_label(item);
        i.label = label ? label : "";
        g_free(label);
        i.created = date_of(secret_item_get_created(item));
        i.modified = date_of(secret_item_get_modified(item));
        if (access.load_secrets) {
          OwnedError error;
          // One secret that fails to load ends the whole search with an error; no partial list is
          // returned.
          if (!secret_item_load_secret_sync(item, gcancellable(cancel), error.out())) return from_gerror(error.get());
          OwnedValue value(secret_item_get_secret(item));
          // An item may hold no secret even after a successful load; i.secret then stays as
          // constructed.
          if (value.get() != nullptr) {
            gsize n = 0;
            // The bytes belong to value, and the length comes from n, not from a terminator, so
            // zero bytes within a secret count.
            const gchar* bytes = secret_value_get(value.get(), &n);
            i.secret = crypto::SecretBuffer(crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes), n));
          }
        }
        out.push_back(std::move(i));
      }
      return out;
    } catch (const CancelledError&) {
      throw Cancelled{};
    }
  }

  Result<void> store(const Attributes& match, const Attributes& extra, const std::string& label,
                     const crypto::SecretBuffer& secret, const Access& access, CancelToken& cancel) override {
    try {
      auto found = find(match, cancel);
      if (!found) return std::move(found).error();
      ItemList& items = **found;
      // With several matches there is no telling which to overwrite, so the call stops before
      // anything is changed. One match is updated in place, none leads to a new item.
      if (items.size() > 1) return Error(SecretErrc::Duplicate);
      Attributes all = match;
      // On a shared key extra wins: match {a: 1} with extra {a: 2, b: 3} is written as {a: 2, b:
      // 3}.
      for (const auto& [k, v] : extra) all[k] = v;
      // find has checked match alone; the attributes from extra are checked here for the first
      // time.
      if (auto ok = check_attributes(all); !ok) return ok;
      OwnedHash attrs = to_hash(all);
      OwnedValue value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream"));
      OwnedError error;
      if (items.size() == 1) {
        if (auto unlocked = unlock(items, access, cancel); !unlocked) return unlocked;
        auto* item = static_cast<SecretItem*>(items.list->data);
        // The || chain stops at the first failure, so error is set at most once and describes the
        // step that failed.
        if (!secret_item_set_secret_sync(item, value.get(), gcancellable(cancel), error.out()) ||
            !secret_item_set_attributes_sync(item, schema_.get(), attrs.get(), gcancellable(cancel), error.out()) ||
            !secret_item_set_label_sync(item, label.c_str(), gcancellable(cancel), error.out()))
          return from_gerror(error.get());
        return {};
      }
      OwnedObject<SecretCollection> collection(secret_collection_for_alias_sync(
          service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, gcancellable(cancel), error.out()));
      // A null collection has two meanings, so the error is looked at first: with an error the
      // lookup failed, without one the alias has no collection.
      if (error.get() != nullptr) return from_gerror(error.get());
      if (collection.get() == nullptr) return Error(SecretErrc::NoDefaultCollection);
      if (secret_collection_get_locked(collection.get())) {
        ItemList objects;
        // The list drops a reference to each element when destroyed, so it needs one besides the
        // one collection holds. unlock_objects uses just the list and its length, so a collection
        // can stand where items usually do.
        objects.list = g_list_append(nullptr, g_object_ref(collection.get()));
        if (auto unlocked = unlock_objects(objects, access, cancel); !unlocked) return unlocked;
      }
      OwnedObject<SecretItem> created(secret_item_create_sync(collection.get(), schema_.get(), attrs.get(),
                                                              label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                                              gcancellable(cancel), error.out()));
      if (created.get() == nullptr) return from_gerror(error.get());
      return {};
    } catch (const CancelledError&) {
      throw Cancelled{};
    }
  }

  Result<std::size_t> remove(const Attributes& match, const Access& access, CancelToken& cancel) override {
    try {
      auto found = find(match, cancel);
      if (!found) return std::move(found).error();
      ItemList& items = **found;
      // Unlocking comes before the first deletion, so a refused or dismissed prompt leaves all the
      // matches in place. With no matches this succeeds and the count is 0.
      if (auto unlocked = unlock(items, access, cancel); !unlocked) return std::move(unlocked).error();
      std::size_t n = 0;
      for (GList* l = items.list; l != nullptr; l = l->next) {
        OwnedError error;
        // A failure here ends the loop with an error; items deleted in earlier rounds stay
        // deleted, and their count is not reported.
        if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), gcancellable(cancel), error.out()))
          return from_gerror(error.get());
        ++n;
      }
      return n;
    } catch (const CancelledError&) {
      throw Cancelled{};
    }
  }

 private:
  // Names must be among those the schema was built from. The first offending name is returned as
  // the error's detail; its value is left out.
  Result<void> check_attributes(const Attributes& attrs) const {
    for (const auto& [k, v] : attrs) {
      bool known = std::find(names_.begin(), names_.end(), k) != names_.end();
      // Values travel as C strings, so "ab", a zero byte and "cd" would arrive as "ab" and match
      // the wrong items. D-Bus strings must also be valid UTF-8.
      if (!known || v.find('\0') != std::string::npos || !g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr))
        return Error(SecretErrc::InvalidAttributes).with_detail(k);
    }
    return {};
  }

  // Every item matching, locked ones included.
  Result<std::unique_ptr<ItemList>> find(const Attributes& match, CancelToken& cancel) {
    if (auto ok = check_attributes(match); !ok) return std::move(ok).error();
    OwnedHash attrs = to_hash(match);
    OwnedError error;
    auto list = std::make_unique<ItemList>();
    // The service's own word on what is locked (SearchItems); an item's cached
    // property may lag behind a lock.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    // Limits the query to items of this schema, as the libsecret search below does, so both calls
    // ask for the same items.
    g_variant_builder_add(&b, "{ss}", "xdg:schema", schema_.get()->name);
    for (const auto& [k, v] : match) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), kServiceName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &b), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, gcancellable(cancel),
        error.out());
    if (reply == nullptr) return from_gerror(error.get());
    GVariantIter* unlocked_paths = nullptr;
    GVariantIter* locked_paths = nullptr;
    // The reply holds the unlocked paths first and the locked ones second. Both iterators are
    // allocated here and must be freed, even though only the locked paths are read.
    g_variant_get(reply, "(aoao)", &unlocked_paths, &locked_paths);
    const gchar* path = nullptr;
    while (g_variant_iter_loop(locked_paths, "&o", &path)) list->locked.insert(path);
    g_variant_iter_free(unlocked_paths);
    g_variant_iter_free(locked_paths);
    g_variant_unref(reply);
    // SECRET_SEARCH_ALL asks for all matches instead of one, which the duplicate test in store
    // relies on. No flag for unlocking or loading secrets is given, so those steps remain with the
    // callers.
    list->list = secret_service_search_sync(service_.get(), schema_.get(), attrs.get(), SECRET_SEARCH_ALL,
                                            gcancellable(cancel), error.out());
    // A null list is also the normal result when nothing matches, so the error decides and not the
    // list.
    if (error.get() != nullptr) return from_gerror(error.get());
    return list;
  }

  Result<void> unlock(ItemList& items, const Access& access, CancelToken& cancel) {
    ItemList locked;
    for (GList* l = items.list; l != nullptr; l = l->next)
      if (items.is_locked(static_cast<SecretItem*>(l->data)))
        locked.list = g_list_append(locked.list, g_object_ref(l->data));
    // With nothing locked this succeeds even if prompts are not allowed.
    if (locked.list == nullptr) return {};
    return unlock_objects(locked, access, cancel);
  }

  Result<void> unlock_objects(ItemList& objects, const Access& access, CancelToken& cancel) {
    // Unlocking may open a dialog, so without permission the service isn't asked at all.
    if (!access.allow_prompt) return Error(SecretErrc::Locked);
    OwnedError error;
    GList* unlocked = nullptr;
    gint n = secret_service_unlock_sync(service_.get(), objects.list, gcancellable(cancel), &unlocked, error.out());
    // Released before the error test, so the early return doesn't leak it.
    g_list_free_full(unlocked, g_object_unref);
    if (error.get() != nullptr) return from_gerror(error.get());
    // Success requires all the objects: with three locked and two unlocked, 2 < 3 gives
    // PromptDismissed.
    if (n < static_cast<gint>(objects.size())) return Error(SecretErrc::PromptDismissed);
    return {};
  }

  // Members are initialised in declaration order, so connection_ must stay ahead of owner_, whose
  // initialiser makes a call on it.
  OwnedObject<GDBusConnection> connection_;
  OwnedObject<SecretService> service_;
  OwnedSchema schema_;
  // The same names the schema was made from, kept for check_attributes.
  std::vector<std::string> names_;
  std::string owner_;  // the unique name of the daemon the session was opened with
};

// Whether something owns org.freedesktop.secrets, or the bus can start it.
Result<bool> service_on_bus(GDBusConnection* c, GCancellable* cancel) {
  auto ask = [&](const char* method, const GVariantType* reply_type, GVariant* args, GError** error) -> GVariant* {
    return g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, cancel, error);
  };
  OwnedError error;
  GVariant* r = ask("NameHasOwner", G_VARIANT_TYPE("(b)"), g_variant_new("(s)", kServiceName), error.out());
  if (r == nullptr) return from_gerror(error.get());
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  // A running service settles the question; the longer list of startable names is fetched only
  // when nobody owns the name.
  if (owned) return true;
  // error can be used again because the first call succeeded and left it null.
  r = ask("ListActivatableNames", G_VARIANT_TYPE("(as)"), nullptr, error.out());
  if (r == nullptr) return from_gerror(error.get());
  bool activatable = false;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name))
    if (std::strcmp(name, kServiceName) == 0) activatable = true;
  g_variant_iter_free(it);
  g_variant_unref(r);
  return activatable;
}

}  // namespace

// Shared ownership, because the waiting coroutine and the job on the worker both hold the token
// and either may finish first.
std::shared_ptr<CancelToken> make_cancel_token() { return std::make_shared<GCancelToken>(); }

Result<std::unique_ptr<ItemBackend>> connect_secret_service(const StoreOptions& options, CancelToken& cancel) {
  try {
    OwnedError error;
    // The session bus as GDBus knows it (its address from the environment).
    // GDBus keeps one connection per process; after the bus went away it may
    // still hand out the closed one for a moment, until its last user lets go.
    OwnedObject<GDBusConnection> connection;
    // At most 50 rounds with 10 ms of sleep after each closed connection, so about half a second
    // of sleeping in all.
    for (int attempt = 0; attempt < 50; ++attempt) {
      connection = OwnedObject<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, gcancellable(cancel), error.out()));
      if (connection.get() == nullptr) {
        if (error.get() != nullptr && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) throw Cancelled{};
        // The caller reads a null backend as a sign to use the files, unlike an error, which it
        // passes on.
        return std::unique_ptr<ItemBackend>();  // no session bus
      }
      // A bus that goes away must not end the process.
      g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
      if (!g_dbus_connection_is_closed(connection.get())) break;
      // Our own reference must go before the sleep: while held, it would keep the closed
      // connection alive and GDBus would hand it out again. It also leaves connection null when
      // the rounds run out, which the test after the loop depends on.
      connection = OwnedObject<GDBusConnection>();
      g_usleep(10'000);
    }
    // A bus that was there and is gone is an error, not a reason to use the files.
    if (connection.get() == nullptr) return Error(SecretErrc::ServiceFailed).with_detail("the session bus closed");
    auto present = service_on_bus(connection.get(), gcancellable(cancel));
    if (!present) return std::move(present).error();
    if (!*present) return std::unique_ptr<ItemBackend>();
    // A service of our own (not libsecret's shared one), so that it goes away
    // with this backend and a later bus gets a new one.
    OwnedObject<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                                SECRET_SERVICE_OPEN_SESSION, gcancellable(cancel),
                                                                error.out()));
    if (service.get() == nullptr) return from_gerror(error.get());

    // Keys are copies that the table frees; values are integers stored in the pointer itself, so
    // there is no function to free them.
    GHashTable* names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    for (const auto& n : options.attribute_names)
      g_hash_table_insert(names, g_strdup(n.c_str()), GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
    // The schema keeps its own copy of the names, so the table can be released straight away.
    OwnedSchema schema(secret_schema_newv(options.schema.c_str(), SECRET_SCHEMA_NONE, names));
    g_hash_table_unref(names);
    return std::unique_ptr<ItemBackend>(std::make_unique<SecretServiceItems>(
        std::move(connection), std::move(service), std::move(schema), options.attribute_names));
  } catch (const CancelledError&) {
    throw Cancelled{};
  }
}

}  // namespace secret_service::detail
