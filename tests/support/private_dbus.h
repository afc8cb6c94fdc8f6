/*
 * Forks a dbus-daemon, reads the address it prints through a pipe, and stops and reaps it on
 * destruction. The constructor blocks until that line ends or the pipe closes.
 */
#pragma once

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro::testing {

// A D-Bus daemon of the test's own (session configuration), ended with the object. address() is
// empty when none could be started.
class PrivateDbus {
public:
    PrivateDbus() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--print-address=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        char c = 0;
        // The parent's write end is closed by now, so a failed exec gives end of file here and
        // leaves the address empty.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            address_.push_back(c);
        }
        ::close(out[0]);
    }
    ~PrivateDbus() {
        // Without a child pid_ is -1, and kill would take that as every process it may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and wait for the same child twice.
    PrivateDbus(const PrivateDbus&) = delete;
    PrivateDbus& operator=(const PrivateDbus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace voltaro::testing
