/*
 * Listens on a loopback port chosen by the system and serves it from one worker thread until
 * destruction. Each request is read up to its blank line, its path goes to the handler, and the
 * returned bytes are sent before the connection is closed, or the connection is parked unanswered.
 * A pipe polled beside every socket wait lets the destructor wake the thread. The handler runs on
 * that thread, so any state it shares with the test needs its own synchronisation.
 */
#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for fetcher tests: one thread, one connection at a time,
// canned answers chosen by request path.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace voltaro::testing {

class LocalHttpServer {
public:
    struct Answer {
        // The whole response as sent; ignored when `neverAnswer` is set.
        std::string raw;
        // Accept the request and keep the connection open without a byte of answer.
        bool neverAnswer = false;
    };
    using Handler = std::function<Answer(const std::string& path)>;

    // Every extra header must end in its own CRLF, because the format adds only the blank line
    // after them. For example, status(404) gives a 404 status line, "Content-Length: 0",
    // "Connection: close" and then the blank line.
    static Answer status(int code, const std::string& body = {},
                         const std::string& extraHeaders = {}) {
        return {
            fmt::format("HTTP/1.1 {} Test\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                        code, body.size(), extraHeaders, body)};
    }

    explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
            throw std::runtime_error("test server could not listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, once the listener, pipe and port that the thread relies on are ready.
        thread_ = std::thread([this] { run(); });
    }

    ~LocalHttpServer() {
        const char byte = 0;
        // The byte is never read, so the pipe stays readable and every later wait sees the stop
        // request too.
        [[maybe_unused]] const auto written = ::write(stopPipe_[1], &byte, 1);
        // Joining comes before any close: the thread uses these descriptors and appends to held_
        // without a lock.
        thread_.join();
        for (const int fd : held_) {
            ::close(fd);
        }
        ::close(listener_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
    }

    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string url(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }
    int port() const { return port_; }
    int requestCount() const { return requests_.load(); }

private:
    // Waits for `fd` to become readable; false when asked to stop.
    bool waitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // Tries again when poll fails, for instance when a signal interrupts it.
        while (::poll(fds, 2, -1) < 0) {
        }
        // A stop request wins even if the socket is ready as well.
        return (fds[1].revents & POLLIN) == 0;
    }

    void run() {
        while (waitReadable(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            // The header block may arrive in several pieces, so the search covers everything
            // received so far.
            while (request.find("\r\n\r\n") == std::string::npos && waitReadable(client)) {
                const auto count = ::read(client, buffer, sizeof(buffer));
                if (count <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(count));
            }
            ++requests_;
            // For "GET /feed HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters
            // from index 4, "/feed". A line without two spaces gives an empty path.
            const auto start = request.find(' ');
            const auto end = request.find(' ', start + 1);
            const std::string path = start == std::string::npos || end == std::string::npos
                                         ? std::string()
                                         : request.substr(start + 1, end - start - 1);
            const Answer answer = handler_(path);
            if (answer.neverAnswer) {
                // Kept open so that the client sees silence rather than a closed connection; the
                // destructor closes it.
                held_.push_back(client);
                continue;
            }
            std::size_t sent = 0;
            while (sent < answer.raw.size()) {
                // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // client that hung up into an error return instead of a SIGPIPE that would end the
                // test process.
                const auto count = ::send(client, answer.raw.data() + sent,
                                          answer.raw.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(count);
            }
            ::close(client);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace voltaro::testing
