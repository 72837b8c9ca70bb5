// The four connection forms read from the same input: reading never crashes,
// and a form that reads writes back to JSON that reads to an equal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/rdp_connection_form.hpp"
#include "records/sftp_connection_form.hpp"
#include "records/ssh_connection_form.hpp"
#include "records/vnc_connection_form.hpp"

namespace {

template <class Form>
void round_trip(std::string_view text) {
  auto form = records::decode_json<Form>(text);
  if (!form) return;
  auto written = records::encode_json(*form);
  if (!written) std::abort();
  auto again = records::decode_json<Form>(*written);
  if (!again || !(*again == *form)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<records::SSHConnectionForm>(text);
  round_trip<records::SFTPConnectionForm>(text);
  round_trip<records::RDPConnectionForm>(text);
  round_trip<records::VNCConnectionForm>(text);
  return 0;
}
