// The yardstick for kxhost's throughput: a minimal HTTP server that does
// what an answer of /safe/check must do and nothing else. Per request it
// writes a styled report of the same size, signs it in two PKCS#1 v1.5
// blocks with the key (Montgomery set-up kept), Base64-encodes the blocks and
// answers with the same script body; no routing, no files, no logging.
//
//   bench_host_peer KEY.pem THREADS     prints "listening on http://127.0.0.1:PORT"
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

RSA* g_key = nullptr;
int g_listen = -1;

std::string Answer(const std::string& rand) {
    const std::string report = "{\n   \"info\" : {\n      \"problems\" : {},\n      \"score\" : 10,\n"
                               "      \"timestamp\" : 1579419692\n   },\n"
                               "   \"mid\" : \"0123456789ABCDEF0123456789ABCDEF\",\n   \"rand\" : " +
                               rand + "\n}\n";
    const int k = RSA_size(g_key);
    const size_t chunk = static_cast<size_t>(k) - 11;
    std::string cipher;
    unsigned char block[1024];
    for (size_t at = 0; at < report.size(); at += chunk) {
        const size_t len = std::min(chunk, report.size() - at);
        const int n = RSA_private_encrypt(static_cast<int>(len), reinterpret_cast<const unsigned char*>(report.data()) + at,
                                          block, g_key, RSA_PKCS1_PADDING);
        if (n <= 0) return std::string();
        cipher.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
    }
    std::string data((cipher.size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()), reinterpret_cast<const unsigned char*>(cipher.data()),
                    static_cast<int>(cipher.size()));
    const std::string body = "cb({\"data\":\"" + data + "\",\"error\":0}\n)";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The value of rand in a request line, "0" without one.
std::string RandOf(const std::string& head) {
    const size_t at = head.find("rand=");
    if (at == std::string::npos) return "0";
    size_t end = at + 5;
    while (end < head.size() && head[end] >= '0' && head[end] <= '9') ++end;
    return end > at + 5 ? head.substr(at + 5, end - at - 5) : "0";
}

// One serving thread: the connections the acceptor gave it, on its own epoll.
void Serve(int ep) {
    std::unordered_map<int, std::string> pending;
    epoll_event events[64];
    char buf[16384];
    for (;;) {
        const int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                pending.erase(fd);
                close(fd);
                continue;
            }
            std::string& in = pending[fd];
            in.append(buf, static_cast<size_t>(got));
            std::string out;
            for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
                out += Answer(RandOf(in.substr(0, in.find("\r\n"))));
                in.erase(0, end + 4);
            }
            if (!out.empty() && write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                pending.erase(fd);
                close(fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_host_peer KEY.pem THREADS\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "r");
    if (!f || !(g_key = PEM_read_RSAPrivateKey(f, nullptr, nullptr, nullptr))) {
        std::fprintf(stderr, "bench_host_peer: cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(f);
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(g_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(g_listen, 1024) != 0 ||
        getsockname(g_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("bench_host_peer");
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    // Connections go to the serving threads in turn, so that each has its share.
    const int threads = std::max(1, std::atoi(argv[2]));
    std::vector<int> epolls;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        epolls.push_back(epoll_create1(EPOLL_CLOEXEC));
        pool.emplace_back(Serve, epolls.back());
    }
    const int flags = fcntl(g_listen, F_GETFL);
    fcntl(g_listen, F_SETFL, flags & ~O_NONBLOCK);
    for (unsigned next = 0;; ++next) {
        const int c = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        epoll_ctl(epolls[next % epolls.size()], EPOLL_CTL_ADD, c, &ev);
    }
}
