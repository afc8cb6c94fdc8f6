/*
 * Prepares a temporary folder with a key, a certificate and a Python script, then forks python3 to
 * serve from it. The child prints its port as the first line of its output, and the constructor
 * blocks until that line arrives, so the address is usable as soon as the object exists. Clients
 * have to be given the certificate file to trust, since it is self-signed. Destruction stops the
 * child before removing the folder.
 */
#pragma once

// An HTTPS server on 127.0.0.1 for fetcher tests, with a throw-away certificate made for the test
// run (openssl) and served by python3's ssl module: "/moved" redirects to a given address, every
// other path answers 200 with a small feed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace voltaro::testing {

class LocalTlsServer {
public:
    explicit LocalTlsServer(const std::string& redirectTarget) {
        std::string pattern = (std::filesystem::temp_directory_path() / "voltaro-tls-XXXXXX");
        // mkdtemp overwrites the trailing X characters in place, which is why the path sits in a
        // writable string.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        folder_ = pattern;
        // The key is left unencrypted so that Python can load it without a passphrase. The address
        // is also given as a subject alternative name, which is where TLS clients look when the
        // URL holds an IP address.
        const std::string make =
            fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-keyout '{0}/key.pem' -out '{0}/cert.pem' -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
                        folder_);
        if (std::system(make.c_str()) != 0) {
            throw std::runtime_error("openssl could not make a test certificate");
        }
        std::ofstream(folder_ + "/server.py") << kScript;

        int out[2];
        // Close-on-exec drops the child's spare pipe ends when python3 starts; the copy dup2 puts
        // on standard output does not inherit the flag.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        const std::string script = folder_ + "/server.py";
        const std::string cert = certificateFile();
        const std::string key = folder_ + "/key.pem";
        // These pointers borrow from the strings above, which therefore need to live until the
        // child has called exec.
        const char* argv[] = {"python3",   script.c_str(),         cert.c_str(),
                              key.c_str(), redirectTarget.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execvp("python3", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        // The parent's write end is already closed, so a child that dies before printing causes
        // end of file here instead of an endless wait.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        // An empty or non-numeric line converts to 0, which counts as a failed start.
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) {
            // The destructor does not run when a constructor throws, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("the test HTTPS server did not start");
        }
    }
    ~LocalTlsServer() {
        stop();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder_, ec);
    }
    LocalTlsServer(const LocalTlsServer&) = delete;
    LocalTlsServer& operator=(const LocalTlsServer&) = delete;

    std::string url(const std::string& path) const {
        return fmt::format("https://127.0.0.1:{}{}", port_, path);
    }
    // The certificate to trust for this server.
    std::string certificateFile() const { return folder_ + "/cert.pem"; }

private:
    // Waiting after the signal reaps the child. Resetting the pid makes a second call do nothing.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The three arguments must keep the order of argv in the constructor. The port is flushed
    // explicitly because output to a pipe is buffered, and the constructor would otherwise go on
    // waiting for it.
    static constexpr const char* kScript = R"(import http.server, ssl, sys
cert, key, target = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"<rss><channel><title>Feed</title></channel></rss>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace voltaro::testing
