// Why a relay or the discovery relay does not serve this host, as the owner reads it in the log
// and under the Share window's invite choices: one clause in words per server, naming the
// server and the cause that tells the owner what to do (a name that resolves nowhere, a refused
// connection, a certificate whose authority is unknown, an HTTP answer, a time limit), never the
// errors' debug forms. The errors keep their own texts; only this sentence is made here.
//
// Threads: any; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "diagnostics/error.hpp"

namespace ambrel_core::reach_words {

enum class Server { Relay, Discovery };

/// The cause of `error` in words, for the server at `url` of kind `server`: "its name
/// relay.example.net does not exist", "its certificate is issued by an authority this computer
/// does not trust (add that authority's certificate to the file KR_EXTRA_ROOTS names)", ...
[[nodiscard]] std::string cause(const diagnostics::Error& error, std::string_view url, Server server);

/// "<url>: <cause>", one server's part of the sentence.
[[nodiscard]] std::string failure(std::string_view url, const diagnostics::Error& error, Server server);

}  // namespace ambrel_core::reach_words
