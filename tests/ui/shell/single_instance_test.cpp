/*
 * Checks that a program owns one socket per display in the user's runtime folder and that later
 * starts hand over to it. The usual path is a first instance that calls claim(), then listen()
 * with a callback counting activations, while another start claims the same path from a second
 * thread or a forked child. The first answers from the event loop of the test's own thread, so a
 * test that expects an answer must keep that loop turning while it waits. Other tests put raw
 * sockets, a held lock file, another user or an open folder in place of one side.
 */
#include "ui/shell/single_instance.h"

#include "ipc/log_capture.h"
#include "support/other_user.h"
#include "ui/shell/voltaro_app.h"
#include "ui/support/ui_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

TEST(SingleInstanceTest, TheSocketIsInTheUsersRuntimeFolderPerDisplay) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    };
    // WAYLAND_DISPLAY wins over DISPLAY when both are set, and a trailing slash on the folder is
    // not doubled. A slash or space in the display name becomes an underscore while dots stay, so
    // "host/../x y" gives "host_.._x_y" and cannot lead out of the folder.
    const std::vector<Case> cases = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"DISPLAY", ":0"}},
         "/run/user/1000/voltaro-x:0.socket"},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000/"}, {"DISPLAY", ":1.0"}},
         "/run/user/1000/voltaro-x:1.0.socket"},
        {{{"XDG_RUNTIME_DIR", "/r"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
         "/r/voltaro-wayland-wayland-0.socket"},
        {{{"XDG_RUNTIME_DIR", "/r"}, {"DISPLAY", "host/../x y"}}, "/r/voltaro-xhost_.._x_y.socket"},
        {{{"XDG_RUNTIME_DIR", "/r"}}, "/r/voltaro-none.socket"},
        // No private folder to put it in: no guard rather than a name anyone could take.
        {{{"DISPLAY", ":0"}}, std::nullopt},
        {{{"XDG_RUNTIME_DIR", "run"}, {"DISPLAY", ":0"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SingleInstance::socketPath(MapEnvironment(c.env)), c.expected);
    }
}

// A private runtime folder of this user's, like /run/user/<uid>.
class SingleInstanceRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // claim() refuses a folder that others may enter, so the mode is set outright here;
        // AFolderOthersMayEnterIsNotUsed loosens it again.
        ASSERT_EQ(::chmod(runtime().c_str(), 0700), 0);
    }
    std::string runtime() const { return dir_.path().toStdString(); }
    // The same name that socketPath() gives for DISPLAY=:0, which is how the forked child in
    // ASecondStartSaysItOpenedThePopover finds this socket through its environment.
    std::string path() const { return runtime() + "/voltaro-x:0.socket"; }

    // Runs a later start beside this event loop (it waits for the first to answer).
    static SingleInstance::Outcome laterStart(const std::string& path) {
        // claim() blocks until it is answered, and the answer comes from this thread's event loop,
        // so calling it here directly would leave nobody to answer.
        auto later = std::async(std::launch::async, [&] { return SingleInstance(path).claim(); });
        EXPECT_TRUE(uitest::waitFor(
            [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60000));
        // After a timeout above, get() still blocks until the claim returns; the failed
        // expectation is already recorded by then.
        return later.get();
    }

    // Returns a connected descriptor that the caller closes, or -1 when the connection is refused.
    static int connectTo(const std::string& path) {
        // Non-blocking, so that a full queue makes connect() fail at once instead of waiting for
        // room; NoAnswerMeansAStartWithoutTheGuard fills a queue that way.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies no terminating zero: the zeroed address supplies it, which needs a path shorter
        // than sun_path.
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    QTemporaryDir dir_;
};

TEST_F(SingleInstanceRuntimeTest, ALaterStartHandsOverToTheFirstAndEnds) {
    testing::LogCapture log;
    SingleInstance first(path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    for (int start = 1; start <= 2; ++start) {
        EXPECT_EQ(laterStart(path()), SingleInstance::Outcome::handedOver);
        // Checked straight after the hand-over with no further wait: each later start must have
        // run the callback exactly once by then, giving 1 and then 2.
        EXPECT_EQ(activations, start);
    }
}

TEST_F(SingleInstanceRuntimeTest, TheNameIsFreeAgainWhenTheFirstEnds) {
    {
        // The inner scope destroys the first instance before the next one claims the same path.
        SingleInstance first(path());
        ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    }
    SingleInstance next(path());
    EXPECT_EQ(next.claim(), SingleInstance::Outcome::first);
}

// A client that asks and leaves before the answer is written must not end the running program
// (a write to a closed socket raises SIGPIPE, whose default ends the process).
TEST_F(SingleInstanceRuntimeTest, AClientThatLeavesEarlyLeavesTheProgramRunning) {
    testing::LogCapture log;
    SingleInstance first(path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    const int fd = connectTo(path());
    ASSERT_GE(fd, 0);
    // Nothing turns the event loop between the connect and the close, so the first reads this
    // request only after its sender is gone. MSG_NOSIGNAL guards the test process itself against
    // SIGPIPE.
    ASSERT_EQ(::send(fd, "activate\n", 9, MSG_NOSIGNAL), 9);
    ::close(fd);
    ASSERT_TRUE(uitest::waitFor([&] { return activations == 1; }));
    // A second hand-over shows that the first still serves after its answer had nowhere to go, so
    // the count goes from 1 to 2.
    EXPECT_EQ(laterStart(path()), SingleInstance::Outcome::handedOver);
    EXPECT_EQ(activations, 2);
}

// recv() returns 0 only at the end of the stream. An open but silent connection gives -1 at once,
// and peeking leaves a waiting byte unread, so this can be polled repeatedly.
bool closedByPeer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Peers of this user that connect and say nothing hold up neither the program nor a later
// start: requests are read as they arrive, and only the newest few silent peers are kept.
TEST_F(SingleInstanceRuntimeTest, SilentPeersHoldUpNeitherTheProgramNorALaterStart) {
    testing::LogCapture log;
    SingleInstance first(path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    std::vector<int> silent;
    // Six is two more than the four silent peers that are kept, so the first two must be dropped.
    for (int i = 0; i < 6; ++i) {
        silent.push_back(connectTo(path()));
        ASSERT_GE(silent.back(), 0);
    }

    // The longest time the event loop went without running a 5 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // The first gap counts from clock.start(), as lastTick begins at 0. A handler that held
        // the loop for 300 ms would show as a gap of about 300.
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    ticker.start();
    {
        // Gives the first 100 ms of event loop to take in the six connections before the later
        // start joins them.
        QEventLoop settle;
        QTimer::singleShot(100, &settle, &QEventLoop::quit);
        settle.exec();
    }
    QElapsedTimer handOver;
    handOver.start();
    auto later = std::async(std::launch::async, [&] { return SingleInstance(path()).claim(); });
    QEventLoop loop;
    QTimer poll;
    // Polling every millisecond ends the loop soon after the claim returns, so the measured time
    // stays close to the real one; 60 s is the way out if it does not return.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (later.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
            handOver.elapsed() > 60000) {
            loop.quit();
        }
    });
    poll.start(1);
    loop.exec();
    const qint64 answeredAfter = handOver.elapsed();
    poll.stop();
    ticker.stop();
    // Tells a loop that ended on an answer from one that ended on the 60 s limit.
    ASSERT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(later.get(), SingleInstance::Outcome::handedOver);
    EXPECT_EQ(activations, 1);
    std::printf("[ measured ] with six silent peers: handed over in %lld ms; the longest "
                "event-loop gap %lld ms\n",
                static_cast<long long>(answeredAfter), static_cast<long long>(longestGap));
    // The later start gives up after 3 s; the event loop never waited on a peer.
    EXPECT_LT(answeredAfter, 1500);
    EXPECT_LT(longestGap, 1000);

    // The oldest two were dropped to keep four; the rest go once their time is up.
    EXPECT_TRUE(closedByPeer(silent[0]));
    EXPECT_TRUE(closedByPeer(silent[1]));
    EXPECT_TRUE(uitest::waitFor(
        [&] { return std::all_of(silent.begin(), silent.end(), closedByPeer); }, 20000));
    for (const int fd : silent) {
        ::close(fd);
    }
}

// A request may come in pieces; anything else is closed unanswered.
TEST_F(SingleInstanceRuntimeTest, ARequestMayArriveInPiecesAndAnythingElseIsDropped) {
    testing::LogCapture log;
    SingleInstance first(path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    // The last case begins like the real request and departs from it in the second piece, so a
    // matching start alone must not be answered.
    struct Case {
        std::vector<std::string> pieces;
        bool answered;
    } cases[] = {
        {{"acti", "vate\n"}, true},
        {{"a", "c", "tivate\n"}, true},
        {{"hello\n"}, false},
        {{"acti", "ng\n"}, false},
    };
    // A running total over the cases, since one instance serves them all: 1, 2, 2, 2.
    int expectedActivations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces.front() + "…");
        const int fd = connectTo(path());
        ASSERT_GE(fd, 0);
        for (const auto& piece : c.pieces) {
            ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(piece.size()));
            // Turns the event loop so that the first can read this piece by itself; sent back to
            // back, the pieces could be read as one.
            QEventLoop pause;
            QTimer::singleShot(20, &pause, &QEventLoop::quit);
            pause.exec();
        }
        std::string reply;
        // Waits for the end of the stream, not just for the text, so the first must close the
        // connection in the answered cases too.
        EXPECT_TRUE(uitest::waitFor([&] {
            char buffer[16];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                reply.append(buffer, static_cast<std::size_t>(n));
            }
            return n == 0;
        }));
        expectedActivations += c.answered ? 1 : 0;
        EXPECT_EQ(reply, c.answered ? "ok\n" : "");
        EXPECT_EQ(activations, expectedActivations);
        ::close(fd);
    }
}

// A running program that does not accept (its queue full) or never answers does not keep a
// later start from running: it runs without the guard, and says so.
TEST_F(SingleInstanceRuntimeTest, NoAnswerMeansAStartWithoutTheGuard) {
    testing::LogCapture log;
    // Plays the running program. A flock belongs to the open file description, so it holds against
    // another open of the file even within this process.
    const int lock = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // With backlog 0 the queue is filled below, so the later start cannot connect; with 8 it can
    // connect but gets no answer, as nothing here calls accept().
    for (const int backlog : {0, 8}) {
        SCOPED_TRACE(backlog);
        ::unlink(path().c_str());
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path().data(), path().size());
        ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(server, backlog), 0);
        std::vector<int> queued;
        // A full queue: connections beyond it are refused with EAGAIN, never accepted.
        while (backlog == 0 && queued.size() < 16) {
            const int fd = connectTo(path());
            if (fd < 0) {
                break;
            }
            queued.push_back(fd);
        }
        auto later = std::async(std::launch::async, [&] { return SingleInstance(path()).claim(); });
        // A plain wait is enough, because no instance on this thread has to answer.
        ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(later.get(), SingleInstance::Outcome::unclaimed);
        for (const int fd : queued) {
            ::close(fd);
        }
        ::close(server);
    }
    // One warning for each backlog, as the log is captured across both rounds.
    EXPECT_EQ(
        log.matching("[WARN] [SingleInstance] Running without the single-instance guard").size(),
        2u);
    ::close(lock);
}

// Another user can neither take the name first, nor reach the running program, nor fill its log.
TEST_F(SingleInstanceRuntimeTest, AnotherUserCanNeitherTakeReachNorFloodIt) {
    testing::LogCapture log;
    SingleInstance first(path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    // The result is 0 when the other user got nowhere, 1 when the bind worked and 2 when a
    // connection did; it is empty when the test cannot change user.
    const auto tried = testing::runAsOtherUser(testing::kAnotherUser, [&] {
        const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A display that the first has not claimed, so a failed bind comes from the folder and not
        // from a name already in use.
        const std::string other = runtime() + "/voltaro-x:1.socket";
        std::memcpy(address.sun_path, other.data(), other.size());
        if (::bind(squatter, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return 1;
        }
        int reached = 0;
        // Repeated so that a warning logged per attempt would show up in the check of the log
        // below.
        for (int i = 0; i < 200; ++i) {
            const int fd = connectTo(path());
            if (fd >= 0) {
                ++reached;
                (void)::send(fd, "activate\n", 9, MSG_NOSIGNAL);
                ::close(fd);
            }
        }
        return reached == 0 ? 0 : 2;
    });
    if (!tried) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(*tried, 0);
    EXPECT_EQ(laterStart(path()), SingleInstance::Outcome::handedOver);
    // The single activation is this user's own later start; a request from the other user would
    // have raised it.
    EXPECT_EQ(activations, 1);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    }
}

TEST_F(SingleInstanceRuntimeTest, AFolderOthersMayEnterIsNotUsed) {
    testing::LogCapture log;
    ASSERT_EQ(::chmod(runtime().c_str(), 0777), 0);
    // An instance without a path ends the same way as one whose folder is open to others, each
    // with its own warning.
    EXPECT_EQ(SingleInstance(path()).claim(), SingleInstance::Outcome::unclaimed);
    EXPECT_EQ(SingleInstance(std::nullopt).claim(), SingleInstance::Outcome::unclaimed);
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(
        log.matching("[WARN] [SingleInstance] Running without the single-instance guard").size(),
        2u);
}

// A second start of the program says on its terminal what it did, and ends with success.
TEST_F(SingleInstanceRuntimeTest, ASecondStartSaysItOpenedThePopover) {
    testing::LogCapture log;
    SingleInstance first(path());
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    int activations = 0;
    first.listen([&] { ++activations; });
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the exit handlers it inherited from the
    // test process. Nothing flushes stdio after that, so the message arrives only if the
    // application has flushed it.
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        ::setenv("DISPLAY", ":0", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        char name[] = "Voltaro";
        char* argv[] = {name, nullptr};
        ::_exit(runVoltaroApplication(1, argv));
    }
    ::close(output[1]);
    int status = -1;
    // Polls with WNOHANG while the event loop turns, because the child waits for an answer from
    // this process; a blocking waitpid() would keep the first from giving it.
    ASSERT_TRUE(uitest::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    std::string said;
    char buffer[256];
    ssize_t n = 0;
    // Both write ends are closed by now, this process's above and the child's by its exit, so the
    // loop reaches the end of the pipe instead of blocking.
    while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, "Voltaro is already running; opened its popover.\n");
    EXPECT_EQ(activations, 1);
}

} // namespace
} // namespace voltaro
