#pragma once

#include "platform/environment.h"
#include "platform/shared_file.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace voltaro::ipc {

// A listening socket could not be set up. what() is the reason, with the path.
class ListeningSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The socket path of a service: "/run/" + name + ".sock".
std::string socketPathForService(const std::string& serviceName);

// Connections the kernel queues before the helper takes them. Small, so that a local user who
// floods the socket keeps only a few connections ahead of root's and the administrators' in
// the queue; the helper's socket unit sets the same Backlog=.
inline constexpr int kListenBacklog = 16;

// Binds and listens (with kListenBacklog) on a Unix stream socket at `path` with the given mode
// (applied through the descriptor before listen, so it never races a client). An existing socket at
// the path is replaced only when nothing answers on it; anything else there (a file, a link, a live
// helper) is left alone and reported. Throws ListeningSocketError.
UniqueFd bindListeningSocket(const std::string& path, mode_t mode);

// The listening socket handed over by systemd socket activation: LISTEN_PID equal to `ownPid`
// and LISTEN_FDS at least 1 give descriptor 3, which must be a listening Unix stream socket. The
// descriptor is marked close-on-exec. Absent when the process was not socket-activated; throws
// ListeningSocketError when it was but descriptor 3 is unusable.
std::optional<UniqueFd> activatedListeningSocket(const Environment& environment, pid_t ownPid);

} // namespace voltaro::ipc
