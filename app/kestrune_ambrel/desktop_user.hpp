#pragma once
// Who the program runs as. It shares the account of the user it runs as: it reaches that user's
// desktop, session bus and keyring, and polkit asks that user's password before an invite. As root
// it would share root's account, let root make invites without a password and reach no one's
// desktop, so it never runs as root:
//   - started through sudo by another user, it takes that user's identity (groups, group and user
//     ids) and session (HOME, USER, LOGNAME, the user's own runtime folder and session bus; XDG
//     folders, XAUTHORITY and a session bus address it was handed only when they are that user's),
//     and starts again as that user;
//   - started by root itself, it is refused with a sentence that says why and what to do, unless
//     KR_RUN_AS_ROOT=1 says that root is the only user there is (a container, a test machine).
//
// Threads: call first thing in main, before any thread starts: the identity and the environment
// of the whole process change.

#include <optional>
#include <string>

namespace kestrune_ambrel {

/// The words KR_RUN_AS_ROOT takes to let root run the program.
inline constexpr const char* kRunAsRootVariable = "KR_RUN_AS_ROOT";

/// Returns none when this process may go on as it is (it does not run as root, or root is allowed);
/// for a sudo start it becomes the user who called sudo and starts this program again with `argv`
/// (it returns only when that failed); otherwise, and on failure, the sentence to tell the user.
std::optional<std::string> leave_root(char** argv);

}  // namespace kestrune_ambrel
