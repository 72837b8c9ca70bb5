#include "engine_calls.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace bench_session {
namespace {

struct Wait {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> codes;
};

void on_poll(std::uint64_t data, std::int8_t code) {
  auto* w = reinterpret_cast<Wait*>(data);
  std::lock_guard l(w->m);
  w->codes.push_back(code);
  w->cv.notify_all();
}

// Waiters of futures given up on stay alive: the engine may still call back.
std::vector<std::shared_ptr<Wait>>& abandoned() {
  static std::vector<std::shared_ptr<Wait>> kept;
  return kept;
}

template <class Poll>
bool poll_until_ready(std::uint64_t future, Poll poll, const std::shared_ptr<Wait>& w,
                      std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t answered = 0;
  poll(future, on_poll, reinterpret_cast<std::uint64_t>(w.get()));
  for (int round = 0; round < 1'000'000; ++round) {
    std::unique_lock l(w->m);
    if (!w->cv.wait_until(l, until, [&] { return answered < w->codes.size(); })) {
      abandoned().push_back(w);
      return false;
    }
    if (w->codes[answered++] == 0) return true;
    l.unlock();
    poll(future, on_poll, reinterpret_cast<std::uint64_t>(w.get()));
  }
  abandoned().push_back(w);
  return false;
}

void fill_status(Outcome& out, EngineCallStatus& st) {
  out.code = st.code;
  if (st.code != 0) out.error = take(st.error_buf);
}

}  // namespace

EngineBuffer buffer_of(const Bytes& bytes) {
  EngineCallStatus st{};
  auto b = ambrel_core_buffer_from_bytes({static_cast<std::int32_t>(bytes.size()), bytes.data()}, &st);
  if (st.code != 0) throw std::runtime_error("the engine refused a buffer");
  return b;
}

EngineBuffer counted_buffer(const Bytes& bytes) {
  Bytes out(4 + bytes.size());
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
  return buffer_of(out);
}

EngineBuffer text_buffer(const std::string& text) {
  return buffer_of(Bytes(text.begin(), text.end()));
}

Bytes take(EngineBuffer buffer) {
  Bytes out(buffer.data, buffer.data + buffer.length);
  EngineCallStatus st{};
  ambrel_core_buffer_free(buffer, &st);
  return out;
}

std::string Outcome::what() const {
  if (code == -1) return "not ready in time";
  std::string text = "code " + std::to_string(code) + ": ";
  for (auto b : error) text += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
  return text;
}

Outcome await_void(std::uint64_t future, std::chrono::milliseconds limit) {
  Outcome out;
  auto w = std::make_shared<Wait>();
  if (poll_until_ready(future, ambrel_core_future_poll_void, w, limit)) {
    EngineCallStatus st{};
    ambrel_core_future_complete_void(future, &st);
    fill_status(out, st);
  }
  ambrel_core_future_free_void(future);
  return out;
}

Outcome await_u64(std::uint64_t future, std::chrono::milliseconds limit) {
  Outcome out;
  auto w = std::make_shared<Wait>();
  if (poll_until_ready(future, ambrel_core_future_poll_u64, w, limit)) {
    EngineCallStatus st{};
    out.u64 = ambrel_core_future_complete_u64(future, &st);
    fill_status(out, st);
  }
  ambrel_core_future_free_u64(future);
  return out;
}

Outcome await_i32(std::uint64_t future, std::chrono::milliseconds limit) {
  Outcome out;
  auto w = std::make_shared<Wait>();
  if (poll_until_ready(future, ambrel_core_future_poll_i32, w, limit)) {
    EngineCallStatus st{};
    out.i32 = ambrel_core_future_complete_i32(future, &st);
    fill_status(out, st);
  }
  ambrel_core_future_free_i32(future);
  return out;
}

Outcome await_i8(std::uint64_t future, std::chrono::milliseconds limit) {
  Outcome out;
  auto w = std::make_shared<Wait>();
  if (poll_until_ready(future, ambrel_core_future_poll_i8, w, limit)) {
    EngineCallStatus st{};
    out.i8 = ambrel_core_future_complete_i8(future, &st);
    fill_status(out, st);
  }
  ambrel_core_future_free_i8(future);
  return out;
}

Outcome await_buffer(std::uint64_t future, std::chrono::milliseconds limit) {
  Outcome out;
  auto w = std::make_shared<Wait>();
  if (poll_until_ready(future, ambrel_core_future_poll_buffer, w, limit)) {
    EngineCallStatus st{};
    auto b = ambrel_core_future_complete_buffer(future, &st);
    fill_status(out, st);
    if (st.code == 0) out.bytes = take(b);
  }
  ambrel_core_future_free_buffer(future);
  return out;
}

void start_polling_void(std::uint64_t future) {
  auto w = std::make_shared<Wait>();
  abandoned().push_back(w);
  ambrel_core_future_poll_void(future, on_poll, reinterpret_cast<std::uint64_t>(w.get()));
}

std::uint64_t clone_client(std::uint64_t client) {
  EngineCallStatus st{};
  return ambrel_core_client_clone(client, &st);
}

std::uint64_t clone_host(std::uint64_t host) {
  EngineCallStatus st{};
  return ambrel_core_host_clone(host, &st);
}

Bytes public_key(const Bytes& secret) {
  EngineCallStatus st{};
  auto key = take(ambrel_core_func_public_key(counted_buffer(secret), &st));
  if (st.code != 0 || key.size() < 4) throw std::runtime_error("no public key");
  return Bytes(key.begin() + 4, key.end());
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace bench_session
