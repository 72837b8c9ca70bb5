#pragma once
// The dependency container: every outside service is reached through a client,
// a record of operations (std::function members, asynchronous ones returning
// boost::asio::awaitable<R>) with a live value and a test value.
//
// A client type declares its key and its two values:
//
//   struct AmbrelPresenceClient {
//     static constexpr std::string_view dependency_key = "ambrelPresence";
//     static AmbrelPresenceClient live_value();
//     static AmbrelPresenceClient test_value();   // operations made with unimplemented()
//
//     std::function<boost::asio::awaitable<bool>(AmbrelAddress)> isOnline;
//     std::function<std::optional<AmbrelAddress>()> thisHost;
//   };
//
// and is read with
//
//   auto presence = dependencies::get<AmbrelPresenceClient>();
//   bool online = co_await presence->isOnline(address);
//
// Outside any scope the live value is used, made once on first use. Inside a
// test scope the test value is used (made once per scope), unless a scope
// overrides the client:
//
//   dependencies::TestScope scope;
//   scope.set(AmbrelPresenceClient{...});                     // the whole client
//   scope.modify<AmbrelPresenceClient>([](auto& c) { c.thisHost = [] { return addr; }; });
//
// Scopes nest; leaving one restores what was seen before it. Scopes are for
// the whole process (code running on the engine thread or the application
// pool sees them), so tests that use them must not run at the same time.
// Every function here is thread-safe.
//
// A type without the static members can be registered at run time with
// register_client(). Clients are also listed by their key (describe()).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace dependencies {

enum class Context { Live, Test };

template <class C>
concept Client = std::is_copy_constructible_v<C> && requires {
  { C::dependency_key } -> std::convertible_to<std::string_view>;
  { C::live_value() } -> std::convertible_to<C>;
  { C::test_value() } -> std::convertible_to<C>;
};

namespace detail {
using Factory = std::function<std::shared_ptr<const void>()>;
struct Registration {
  std::type_index type;
  std::string key;
  Factory live;
  Factory test;
};
// Registers (or replaces) the live and test values of a type.
void register_entry(Registration registration);
// Registers them only when the type is not registered yet.
void register_default(Registration registration);
// The current value of a type, registering it first with `registrar` when it is
// unknown. Null when the type is not registered and cannot be.
std::shared_ptr<const void> lookup(std::type_index type, void (*registrar)());
// Scope internals.
void* push_layer(std::optional<Context> context);
void pop_layer(void* layer) noexcept;
void set_override(void* layer, std::type_index type, std::shared_ptr<const void> value, void (*registrar)());
[[noreturn]] void throw_unregistered(std::type_index type);

template <class C>
std::shared_ptr<const void> make_shared_value(C value) {
  return std::make_shared<const C>(std::move(value));
}
template <class C>
void registrar() {
  if constexpr (Client<C>) {
    register_default({typeid(C), std::string(C::dependency_key),
                      [] { return make_shared_value<C>(C::live_value()); },
                      [] { return make_shared_value<C>(C::test_value()); }});
  }
}
}  // namespace detail

// Registers a client under `key` with factories for its live and test values
// (each called at most once per process, respectively per test scope). Replaces
// an earlier registration of the same type.
template <class C>
void register_client(std::string key, std::function<C()> live, std::function<C()> test) {
  detail::register_entry({typeid(C), std::move(key),
                          [live = std::move(live)] { return detail::make_shared_value<C>(live()); },
                          [test = std::move(test)] { return detail::make_shared_value<C>(test()); }});
}

// The value of client C in force now. A type that is neither registered nor a
// Client throws std::logic_error (a programmer error).
template <class C>
std::shared_ptr<const C> get() {
  auto value = detail::lookup(typeid(C), &detail::registrar<C>);
  if (!value) detail::throw_unregistered(typeid(C));
  return std::static_pointer_cast<const C>(std::move(value));
}

// The context in force now: test inside a test scope, live otherwise.
Context current_context();

struct ClientInfo {
  std::string key;
  std::string type_name;    // as the compiler names it
  bool overridden = false;  // a scope in force overrides it
};
// The client registered under a key ("ambrelInvites"); registration happens on
// first use or by register_client().
std::optional<ClientInfo> describe(std::string_view key);
std::vector<std::string> registered_keys();

// Changes what get() answers until it is destroyed. Without a context the
// enclosing scope's context is kept.
class Scope {
 public:
  explicit Scope(std::optional<Context> context = std::nullopt) : layer_(detail::push_layer(context)) {}
  ~Scope() { detail::pop_layer(layer_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Overrides the whole client inside this scope (and the scopes it encloses,
  // unless they override it again).
  template <class C>
  Scope& set(C value) {
    detail::set_override(layer_, typeid(C), detail::make_shared_value<C>(std::move(value)),
                         &detail::registrar<C>);
    return *this;
  }
  // Overrides the client with a copy of the value in force, changed by `change`.
  template <class C, class F>
  Scope& modify(F&& change) {
    C value = *get<C>();
    std::forward<F>(change)(value);
    return set<C>(std::move(value));
  }

 private:
  void* layer_;
};

// A scope in which clients answer with their test values.
class TestScope : public Scope {
 public:
  TestScope() : Scope(Context::Test) {}
};

}  // namespace dependencies
