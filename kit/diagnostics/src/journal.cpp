#include "journal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace diagnostics::journal {

namespace {

// The process's one socket to the journal, made on first use and kept, as every entry goes to the
// same address; -1 when none could be made.
int journal_socket() {
  static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// The entry in a sealed memory file whose descriptor is the only content of the datagram: the
// journal's way for entries larger than a datagram may be.
bool send_as_memory_file(int socket, sockaddr_un& to, socklen_t to_length, const std::string& entry) {
  const int file = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file < 0) return false;
  bool sent = write_all(file, entry.data(), entry.size()) &&
              ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (sent) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = to_length;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &file, sizeof(int));
    ssize_t result;
    do {
      result = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    sent = result >= 0;
  }
  ::close(file);
  return sent;
}

}  // namespace

std::string encode(std::span<const Field> fields) {
  std::size_t size = 0;
  for (const auto& f : fields) size += f.key.size() + f.value.size() + 10;
  std::string out;
  out.reserve(size);
  for (const auto& f : fields) {
    out += f.key;
    if (f.value.find('\n') == std::string_view::npos) {
      out += '=';
    } else {
      out += '\n';
      const std::uint64_t length = f.value.size();
      for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    out += f.value;
    out += '\n';
  }
  return out;
}

bool send(std::span<const Field> fields, const char* socket_path) {
  const int socket = journal_socket();
  if (socket < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(socket_path);
  if (path_length >= sizeof to.sun_path) return false;
  std::memcpy(to.sun_path, socket_path, path_length);
  const auto to_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + 1);

  const std::string entry = encode(fields);
  ssize_t result;
  do {
    result = ::sendto(socket, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                      to_length);
  } while (result < 0 && errno == EINTR);
  if (result >= 0) return true;
  // Larger than the socket's send buffer lets a datagram be.
  if (errno == EMSGSIZE || errno == ENOBUFS) return send_as_memory_file(socket, to, to_length, entry);
  return false;
}

}  // namespace diagnostics::journal
