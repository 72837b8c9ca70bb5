/*
 * Wraps the engine client's asynchronous calls as blocking ones on a single shared runtime, and
 * converts bytes to and from hex text.
 */
#include "engine_calls.hpp"

namespace bench_session {

runtime::SingleThreadRuntime& engine_calls() {
  static runtime::SingleThreadRuntime calls;
  return calls;
}

SessionClient::SessionClient(Bytes secret_key, Bytes host_key, std::uint16_t port, Bytes group_secret)
    : host_key_(std::move(host_key)),
      port_(port),
      group_secret_(std::move(group_secret)),
      client_(call(ambrel_core_bindings::AmbrelClient::bind(std::move(secret_key)))) {}

SessionClient::~SessionClient() {
  call(client_->close());
}

int SessionClient::open_stream() {
  return call(client_->open_stream(host_key_, port_, group_secret_));
}

std::optional<ambrel_core_bindings::SessionPath> SessionClient::path() {
  return client_->path(host_key_);
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first, and always two digits, as unhex expects: 10 becomes "0a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  // An odd last character is ignored, so "0a1" gives the one byte 10; a pair such as "zz" makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace bench_session
