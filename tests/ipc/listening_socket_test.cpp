/*
 * Covers both ways to obtain a listening Unix socket: binding a path, and taking over descriptor 3
 * when the environment announces it. The binding tests work in temporary folders and check the
 * mode, the replacement of stale sockets and the paths that are refused. The activation tests
 * place a descriptor at 3 and pass in variables that name this process. Missing or foreign
 * variables give an empty result, while matching ones with an unsuitable descriptor throw. The
 * umask and descriptor 3 belong to the whole process, so tests that change them put them back.
 */
#include "ipc/listening_socket.h"
#include "ipc/socket_test_support.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro::ipc {
namespace {

using testing::TempFolder;

mode_t modeOf(const std::string& path) {
    // lstat does not follow links, so a symbolic link is reported as a link and not as its target.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(ListeningSocket, ServicePathIsUnderRun) {
    EXPECT_EQ(socketPathForService("com.voltaro.metricsd"), "/run/com.voltaro.metricsd.sock");
}

TEST(ListeningSocket, BindsWithTheRequestedModeWhateverTheUmask) {
    TempFolder folder;
    const std::string path = folder.file("helper.sock");
    // This umask would cut 0666 down to 0644 if the mode were left to bind alone. It is put back
    // before the first assertion that could leave the test.
    const mode_t previous = ::umask(022);
    UniqueFd fd = bindListeningSocket(path, 0666);
    ::umask(previous);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(modeOf(path) & 07777, 0666u);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(testing::connectRaw(path));
}

TEST(ListeningSocket, AStaleSocketIsReplacedButALiveOneIsNot) {
    TempFolder folder;
    const std::string path = folder.file("helper.sock");
    {
        UniqueFd first = bindListeningSocket(path, 0600);
        ASSERT_TRUE(first);
        // The first socket is still listening here, so its path must not be taken from it.
        EXPECT_THROW(bindListeningSocket(path, 0600), ListeningSocketError);
        // Closing the first leaves its socket file behind, with nobody listening.
    }
    // The path exists but nobody answers on it any more, so the leftover file is replaced.
    UniqueFd second = bindListeningSocket(path, 0600);
    EXPECT_TRUE(second);
    EXPECT_TRUE(testing::connectRaw(path));
}

TEST(ListeningSocket, AnythingButASocketAtThePathIsLeftAlone) {
    TempFolder folder;
    const std::string file = folder.file("file.sock");
    std::ofstream(file) << "data";
    EXPECT_THROW(bindListeningSocket(file, 0666), ListeningSocketError);
    EXPECT_TRUE(S_ISREG(modeOf(file)));

    const std::string target = folder.file("target");
    std::ofstream(target) << "data";
    ::chmod(target.c_str(), 0600);
    const std::string link = folder.file("link.sock");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_THROW(bindListeningSocket(link, 0666), ListeningSocketError);
    EXPECT_TRUE(S_ISLNK(modeOf(link)));
    // Had the mode been applied through the link, the target would now be 0666.
    EXPECT_EQ(modeOf(target) & 07777, 0600u);
}

TEST(ListeningSocket, RefusesFoldersOthersCanChangeWithoutTheStickyBit) {
    TempFolder folder;
    const std::string open = folder.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod sets the exact bits.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_THROW(bindListeningSocket(open + "/helper.sock", 0666), ListeningSocketError);
    // With the sticky bit, as on /tmp, other users cannot remove or rename a socket they do not
    // own, so a folder open to all becomes acceptable.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    EXPECT_TRUE(bindListeningSocket(open + "/helper.sock", 0666));
}

TEST(ListeningSocket, RejectsUnusablePaths) {
    EXPECT_THROW(bindListeningSocket("", 0666), ListeningSocketError);
    // At 205 characters the path does not fit the 108 bytes that Linux gives a Unix socket
    // address.
    EXPECT_THROW(bindListeningSocket("/tmp/" + std::string(200, 'x'), 0666), ListeningSocketError);
    EXPECT_THROW(bindListeningSocket("/nonexistent-folder-voltaro/helper.sock", 0666),
                 ListeningSocketError);
}

// Puts `fd` at descriptor 3 for one test and puts back whatever was there.
class DescriptorThree {
public:
    // The copy is placed at 10 or above, clear of descriptor 3. If 3 was not open, fcntl returns
    // -1, and the destructor then closes 3 instead of restoring it.
    explicit DescriptorThree(int fd) : saved_(::fcntl(3, F_DUPFD_CLOEXEC, 10)) { ::dup2(fd, 3); }
    ~DescriptorThree() {
        if (saved_ >= 0) {
            ::dup2(saved_, 3);
            ::close(saved_);
        } else {
            ::close(3);
        }
    }

private:
    int saved_;
};

MapEnvironment activation(const std::string& pid, const std::string& fds) {
    return MapEnvironment({{"LISTEN_PID", pid}, {"LISTEN_FDS", fds}});
}

TEST(SocketActivation, AbsentUnlessTheVariablesNameThisProcess) {
    const std::string self = std::to_string(::getpid());
    EXPECT_FALSE(activatedListeningSocket(MapEnvironment(), ::getpid()));
    EXPECT_FALSE(activatedListeningSocket(activation("1", "1"), ::getpid()));
    EXPECT_FALSE(activatedListeningSocket(activation(self, "0"), ::getpid()));
    EXPECT_FALSE(activatedListeningSocket(activation(self, ""), ::getpid()));
    // The whole value must be the number: a trailing letter or a leading space makes it no match.
    EXPECT_FALSE(activatedListeningSocket(activation(self + "x", "1"), ::getpid()));
    EXPECT_FALSE(activatedListeningSocket(activation(" " + self, "1"), ::getpid()));
}

TEST(SocketActivation, TakesTheListeningSocketAtDescriptorThree) {
    TempFolder folder;
    const std::string path = folder.file("activated.sock");
    UniqueFd listening = bindListeningSocket(path, 0666);
    // Socket activation hands the descriptor over without close-on-exec.
    UniqueFd inheritable(::dup(listening.get()));
    DescriptorThree three(inheritable.get());
    auto taken = activatedListeningSocket(activation(std::to_string(::getpid()), "1"), ::getpid());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->get(), 3);
    // dup and dup2 leave the flag clear, so it is the function under test that set it.
    EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Gives up ownership without closing, so that only the DescriptorThree guard puts descriptor 3
    // back.
    taken->release();
}

TEST(SocketActivation, RefusesADescriptorThreeThatIsNotAListeningUnixSocket) {
    // The variables match this process in every case below, so a wrong descriptor is an error and
    // not merely an absent activation.
    const auto env = activation(std::to_string(::getpid()), "1");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    {
        DescriptorThree three(readEnd.get());
        EXPECT_THROW(activatedListeningSocket(env, ::getpid()), ListeningSocketError);
    }
    // The right family and type, but never bound or put into listening.
    UniqueFd unbound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        DescriptorThree three(unbound.get());
        EXPECT_THROW(activatedListeningSocket(env, ::getpid()), ListeningSocketError);
    }
    // A Unix socket of the wrong type: datagram sockets cannot listen.
    UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    {
        DescriptorThree three(datagram.get());
        EXPECT_THROW(activatedListeningSocket(env, ::getpid()), ListeningSocketError);
    }
}

} // namespace
} // namespace voltaro::ipc
