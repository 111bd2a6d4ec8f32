/*
 * Accepts TLS connections on the loopback address and answers HTTP/1.1 requests through a
 * replaceable handler, with responses that can trickle, stall or break off on purpose. An acceptor
 * thread starts one thread per connection, which reads a request, records it, calls the handler
 * and writes the response, then decides whether to go on, close or hold. The threads share one
 * state under a mutex. Shutting down depends on a fixed order: set the stop flag, shut the
 * sockets, wake the waiters, then join the acceptor before the connection threads. A ready-made
 * handler serves files from a folder, with byte ranges.
 */
#include "support/https_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/sockets.h"

namespace launcher::test {

namespace {

constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t BODY_PIECE = 64 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Prefers the oldest error in OpenSSL's per-thread queue and falls back to the socket error when
// the queue is empty. The queue is cleared before throwing, so a later failure on this thread does
// not report leftovers.
[[noreturn]] void fail(std::string what) {
    if (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        what += ": ";
        what += text;
    } else {
        what += ": ";
        what += socket_error_text();
    }
    ERR_clear_error();
    throw std::runtime_error("https server: " + what);
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

// Offers only HTTP/1.1, so clients that would prefer h2 fall back to it.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // ALPN's wire format puts a length before each name: 8 is the length of "http/1.1". The array
    // is static because the selected pointer may lead into it and is used after this function
    // returns. Without a common protocol the handshake goes on with no ALPN answer.
    static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

SslCtxPtr make_tls_context(const TestCa& ca) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        fail("creating the TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A client that drops the connection without close_notify then counts as an ordinary end of
    // stream, not as a protocol error.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

    BIO* cert_bio = BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size()));
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cert_bio);
    // The context takes its own reference to the certificate, so ours is released whether or not
    // this succeeds. The key below is handled the same way.
    bool cert_ok = cert && SSL_CTX_use_certificate(ctx.get(), cert) == 1;
    X509_free(cert);
    if (!cert_ok)
        fail("loading the server certificate");

    BIO* key_bio = BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size()));
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(key_bio);
    // The check compares the key with the certificate already in the context, so the certificate
    // has to be loaded first.
    bool key_ok = key && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
    EVP_PKEY_free(key);
    if (!key_ok)
        fail("loading the server key");
    return ctx;
}

// Writing to a socket the client has closed raises SIGPIPE, which would end
// the whole test process. Blocked in this thread, it stays pending and is
// dropped when the thread ends; the write fails with EPIPE instead.
void block_sigpipe() {
#ifndef _WIN32
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

// Parses a request head (without the final empty line); nothing when it is
// not HTTP.
std::optional<Request> parse_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // Splitting at the first and last space gives "GET /a HTTP/1.1" the method "GET", the target
    // "/a" and the version "HTTP/1.1". With a single space both searches find the same place and
    // the line is refused.
    auto first_space = line.find(' ');
    auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || last_space == first_space)
        return std::nullopt;
    Request request;
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, last_space - first_space - 1);
    request.version = line.substr(last_space + 1);
    if (!request.version.starts_with("HTTP/"))
        return std::nullopt;

    // `line_end` is npos once the last line has been taken, so a head with no header lines skips
    // the loop. A line without a colon, or with nothing before it, rejects the whole request.
    // Names are stored in lower case, which Request::header relies on.
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        request.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return request;
}

} // namespace

// Compares exactly after lowering `name`, which is enough because parse_head has lowered the
// stored names. When a header is repeated, the first one wins.
std::optional<std::string> Request::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted)
            return value;
    return std::nullopt;
}

Response Response::redirect(std::string location, int status) {
    return {.status = status, .headers = {{"Location", std::move(location)}}};
}

// The generator ignores the offset and never returns an empty string, so the body ends only at a
// stall or close limit, on a failed write or when the server stops. With no length set, respond()
// also closes the connection afterwards.
Response Response::endless() {
    return {.body_generator = [](std::uint64_t) { return std::string(BODY_PIECE, 'x'); }};
}

namespace {

// One TLS connection: buffered reading of requests and writing of raw bytes.
class Connection {
public:
    explicit Connection(SSL* ssl) : m_ssl(ssl) {}

    // The next request, or nothing when the client closed the connection,
    // the server stops, or the bytes are not a request we understand.
    std::optional<Request> read_request() {
        std::size_t end;
        // The search comes before the size test, so a head completed by the latest read is
        // accepted even if the buffer has grown past MAX_HEAD by up to one read of 16 KiB. Bytes
        // after the empty line stay in the buffer as the body or the next request.
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (m_buffer.size() > MAX_HEAD || !fill())
                return std::nullopt;
        }
        auto request = parse_head(std::string_view(m_buffer).substr(0, end));
        m_buffer.erase(0, end + 4);
        if (!request)
            return std::nullopt;

        std::uint64_t length = 0;
        if (auto value = request->header("content-length")) {
            // The number must fill the whole value: "12x", a sign or a number too large for 64
            // bits ends the connection. Without the header the length stays 0 and the body is
            // empty.
            auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
            if (ec != std::errc() || ptr != value->data() + value->size())
                return std::nullopt;
        }
        if (request->header("transfer-encoding"))
            return std::nullopt; // chunked uploads are not needed by any test
        while (m_buffer.size() < length)
            if (!fill())
                return std::nullopt;
        request->body = m_buffer.substr(0, length);
        m_buffer.erase(0, length);
        return request;
    }

    bool write(std::string_view data) {
        while (!data.empty()) {
            // SSL_write takes an int length, so one call is capped at 2^30 bytes and the loop
            // sends the rest.
            int n = SSL_write(m_ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    bool fill() {
        char chunk[16 * 1024];
        int n = SSL_read(m_ssl, chunk, sizeof chunk);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    SSL* m_ssl;
    std::string m_buffer; // received, not yet consumed
};

// How a connection goes on after a response.
enum class Next {
    KeepAlive, // read the next request
    Close,     // send close_notify and close
    Abort,     // close without close_notify
    Hold,      // say nothing until the server stops, then close
};

// The length is chosen in order: a Content-Length among the handler's own headers, then
// `content_length`, then the size of the body. The first two are sent as given and never compared
// with the real body, so a test can promise more than it sends. A generator without either gets no
// length at all, and the close of the connection marks its end.
std::string response_head(const Response& response, bool with_body, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += reason_phrase(response.status);
    head += "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (!has_header(response.headers, "content-length")) {
        if (response.content_length)
            head += "Content-Length: " + std::to_string(*response.content_length) + "\r\n";
        else if (!response.body_generator)
            head += "Content-Length: " + std::to_string(with_body ? response.body.size() : 0) + "\r\n";
    }
    if (close && !has_header(response.headers, "connection"))
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

} // namespace

// Everything the server's threads share. Threads hold a plain pointer: the
// State outlives them because the server's destructor joins them first.
struct HttpsServer::State {
    // Also runs when the server's constructor throws after creating the state, so a listening
    // socket that was already opened is closed then too.
    ~State() {
        if (listen_socket != NO_SOCKET)
            close_socket(listen_socket);
    }

    SslCtxPtr tls;
    Socket listen_socket = NO_SOCKET;
    std::uint16_t port = 0; // the destructor connects here once to wake the acceptor
    std::thread acceptor;

    std::atomic<bool> stopping{false}; // set under `mutex`, so waiters on `stopped` see it
    mutable std::mutex mutex;
    std::condition_variable stopped;
    mutable std::condition_variable request_arrived;
    Handler handler;                       // guarded by mutex
    std::vector<Request> requests;         // guarded by mutex
    std::set<Socket> open_sockets;         // guarded by mutex
    std::vector<std::thread> connections;  // guarded by mutex
    int accepted = 0;                      // guarded by mutex

    void accept_loop();
    void serve(Socket socket, int number);
    Next respond(Connection& connection, const Request& request, const Response& response);
    bool send_body(Connection& connection, const Response& response, std::uint64_t limit);

    // Waits until the server stops or `delay` passes; true when it stops.
    bool wait_for_stop(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // The predicate covers both spurious wake-ups and a stop that was set before the wait
        // began.
        return stopped.wait_for(lock, delay, [&] { return stopping.load(); });
    }
    void wait_for_stop() {
        std::unique_lock lock(mutex);
        stopped.wait(lock, [&] { return stopping.load(); });
    }
};

// Sends at most `limit` body bytes; false when the connection failed or the
// server stops.
bool HttpsServer::State::send_body(Connection& connection, const Response& response, std::uint64_t limit) {
    const std::size_t piece_size = response.trickle_bytes > 0 ? response.trickle_bytes : BODY_PIECE;
    std::string generated;
    std::size_t generated_used = 0;
    std::uint64_t sent = 0;
    // Each piece is the smallest of what is at hand, the piece size and what is left of the limit.
    // With a 10-byte body, trickle_bytes 4 and a limit of 6, the pieces are 4 and 2 bytes. Running
    // out of body before the limit is not a failure.
    while (sent < limit) {
        std::string_view available;
        if (response.body_generator) {
            // A generated string may be longer than one piece, so the generator is asked again,
            // with the offset reached so far, only when the previous string is used up. An empty
            // string ends the body.
            if (generated_used == generated.size()) {
                generated = response.body_generator(sent);
                generated_used = 0;
                if (generated.empty())
                    break;
            }
            available = std::string_view(generated).substr(generated_used);
        } else {
            if (sent >= response.body.size())
                break;
            available = std::string_view(response.body).substr(sent);
        }
        std::size_t n = std::min<std::uint64_t>({available.size(), piece_size, limit - sent});
        // The delay comes before each piece, the first one included, and a stop cuts it short.
        // Without a delay the flag is still checked per piece, so an endless body cannot keep the
        // destructor waiting.
        if (response.trickle_delay.count() > 0 ? wait_for_stop(response.trickle_delay) : stopping.load())
            return false;
        if (!connection.write(available.substr(0, n)))
            return false;
        sent += n;
        generated_used += response.body_generator ? n : 0;
    }
    return true;
}

// Carries out the faults a response asks for and tells serve() how to go on. The order of the
// tests sets the precedence: no_head over hang_up, and stall_after over close_after.
Next HttpsServer::State::respond(Connection& connection, const Request& request, const Response& response) {
    if (response.no_head)
        return Next::Hold;
    if (response.hang_up)
        return Next::Abort;

    bool with_body = request.method != "HEAD" && response.status != 204 && response.status != 304;
    // With neither a length nor chunked encoding, the client can tell the end of a generated body
    // only by the connection closing, so this case forces a close.
    bool delimited_by_close = with_body && response.body_generator && !response.content_length &&
                              !has_header(response.headers, "content-length");
    auto connection_header = request.header("connection");
    bool close = response.close_connection || delimited_by_close || request.version == "HTTP/1.0" ||
                 (connection_header && lower(*connection_header) == "close");

    if (!connection.write(response_head(response, with_body, close)))
        return Next::Abort;
    // A limit of 0 sends the head and no body byte. Without stall_after or close_after the limit
    // is in effect absent.
    std::uint64_t limit = response.stall_after   ? *response.stall_after
                          : response.close_after ? *response.close_after
                                                 : UINT64_MAX;
    if (with_body && !send_body(connection, response, limit))
        return Next::Abort;
    if (response.stall_after)
        return Next::Hold;
    if (response.close_after)
        return Next::Abort;
    return close ? Next::Close : Next::KeepAlive;
}

void HttpsServer::State::accept_loop() {
    block_sigpipe();
    for (;;) {
        pollfd fds[1] = {{listen_socket, POLLIN, 0}};
        if (poll_sockets(fds, 1, -1) < 0)
            return;
        Socket socket = accept_connection(listen_socket);
        if (socket == NO_SOCKET) {
            // `stopping` is atomic so that it can be read here without the mutex.
            if (stopping)
                return;
            continue; // the client gave up between poll and accept
        }
        // Small writes (a head, then a few body bytes before a stall) must
        // leave at once, not wait for Nagle's algorithm.
        set_no_delay(socket);

        // The destructor's wake-up call ends the loop.
        std::lock_guard lock(mutex);
        if (stopping) {
            close_socket(socket);
            return;
        }
        // Numbers start at 1. The thread is registered under the same lock that tests `stopping`,
        // so once the flag is set no connection is added that the destructor would miss.
        int number = ++accepted;
        open_sockets.insert(socket);
        connections.emplace_back([this, socket, number] { serve(socket, number); });
    }
}

void HttpsServer::State::serve(Socket socket, int number) {
    block_sigpipe();
    SSL* ssl = SSL_new(tls.get());
    // Stays Abort if the handshake fails or no first request arrives, and the socket is then
    // closed without close_notify.
    Next next = Next::Abort;
    // OpenSSL takes Winsock's SOCKET as an int, as its documentation allows.
    if (ssl && SSL_set_fd(ssl, static_cast<int>(socket)) == 1 && SSL_accept(ssl) == 1) {
        Connection connection(ssl);
        while (auto request = connection.read_request()) {
            request->connection = number;
            Handler current;
            {
                // The handler is copied under the lock but called outside it, so it may be slow,
                // or call the server's own methods, without blocking other threads or deadlocking.
                // The request is recorded first: a caller woken by wait_for_requests can find it
                // there before the response has gone out.
                std::lock_guard lock(mutex);
                requests.push_back(*request);
                current = handler;
            }
            request_arrived.notify_all();
            Response response;
            try {
                response = current ? current(*request) : Response{.status = 404};
            } catch (const std::exception& e) {
                // The client sees the exception's text as the body of a 500, and the connection is
                // closed after it.
                response = {.status = 500, .body = std::string("handler threw: ") + e.what(), .close_connection = true};
            }
            next = respond(connection, *request, response);
            if (next != Next::KeepAlive)
                break;
        }
        if (next == Next::Hold)
            wait_for_stop();
        else if (next == Next::Close || next == Next::KeepAlive) // KeepAlive: the client left
            SSL_shutdown(ssl);
    }
    ERR_clear_error();
    {
        // Taken out of the set before closing, so the destructor never shuts
        // down a descriptor number the system has handed out again.
        std::lock_guard lock(mutex);
        open_sockets.erase(socket);
    }
    // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
    // separately, after the SSL object that uses it is gone.
    SSL_free(ssl);
    close_socket(socket);
}

HttpsServer::HttpsServer(Handler handler, const TestCa& ca) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.handler = std::move(handler);
    s.tls = make_tls_context(ca);

    s.listen_socket = tcp_socket();
    if (s.listen_socket == NO_SOCKET)
        fail("creating the listening socket");
    m_port = s.port = listen_on_loopback(s.listen_socket);
    if (m_port == 0)
        fail("listening on 127.0.0.1");

    // Started last: the thread uses the handler, the TLS context and the listening socket without
    // further checks, and a failure above can throw with no thread running.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HttpsServer::~HttpsServer() {
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        // Wakes every thread blocked in a read or write on its connection.
        for (Socket socket : s.open_sockets)
            ::shutdown(socket, SHUTDOWN_BOTH);
    }
    s.stopped.notify_all();
    // One connection of our own wakes the acceptor, which then sees
    // `stopping`; this works alike on every system, unlike interrupting a
    // blocked poll.
    if (Socket wake = connect_loopback(s.port); wake != NO_SOCKET)
        close_socket(wake);
    // The acceptor is joined before the connection threads, since until it ends it could still add
    // to the list.
    s.acceptor.join();

    std::vector<std::thread> connections;
    {
        std::lock_guard lock(s.mutex);
        // The threads are moved out so that they can be joined without the mutex. Each connection
        // thread locks it on its way out, and joining while holding it would deadlock.
        connections.swap(s.connections);
    }
    for (auto& thread : connections)
        thread.join();
}

std::string HttpsServer::url(std::string_view path) const {
    std::string url = "https://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(m_port);
    // A path without a leading slash gets one, so "a.bin" and "/a.bin" give the same address.
    if (!path.starts_with('/'))
        url += '/';
    url += path;
    return url;
}

// Applies to the next request on open connections too; a request already being answered keeps the
// handler it copied.
void HttpsServer::set_handler(Handler handler) {
    std::lock_guard lock(m_state->mutex);
    m_state->handler = std::move(handler);
}

std::vector<Request> HttpsServer::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

// Counts all requests since the server started, not those since the call, so it returns true at
// once if `count` has been reached. False means the time ran out first.
bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->request_arrived.wait_for(lock, timeout, [&] { return m_state->requests.size() >= count; });
}

// Counts accepted TCP connections, including those whose TLS handshake failed.
int HttpsServer::connection_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->accepted;
}

namespace {

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // Both digits must be present and hexadecimal: "%41" becomes "A", while "%4" at the end or
        // "%4g" rejects the whole text.
        if (i + 2 >= text.size() ||
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr != text.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// The file below `root` that `target` names, or nothing for targets that
// leave the folder.
std::optional<std::filesystem::path> file_for(const std::filesystem::path& root, std::string_view target) {
    // The query is cut off before decoding, so an encoded "%3F" stays part of the file name. The
    // search for ".." comes after decoding, so "%2e%2e" is caught as well.
    target = target.substr(0, target.find('?'));
    auto decoded = percent_decode(target);
    if (!decoded || !decoded->starts_with('/'))
        return std::nullopt;
    // The leading slash has to go, because joining an absolute path to `root` would replace it.
    std::filesystem::path relative = std::filesystem::path(*decoded).relative_path();
    for (const auto& part : relative)
        if (part == "..")
            return std::nullopt;
    return root / relative;
}

struct ByteRange {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
};

// "bytes=N-" or "bytes=N-M"; nothing for other forms, which are then ignored.
std::optional<ByteRange> parse_range(std::string_view value) {
    if (!value.starts_with("bytes="))
        return std::nullopt;
    value.remove_prefix(6);
    ByteRange range{};
    auto [dash, ec] = std::from_chars(value.data(), value.data() + value.size(), range.first);
    if (ec != std::errc() || dash == value.data() + value.size() || *dash != '-')
        return std::nullopt;
    const char* end = value.data() + value.size();
    // "bytes=100-" leaves `last` empty, meaning up to the end. Anything after the second number,
    // such as a further range in "bytes=0-1,5-6", makes the whole header count as absent, as does
    // the suffix form "bytes=-500".
    if (dash + 1 != end) {
        std::uint64_t last = 0;
        auto [ptr, ec2] = std::from_chars(dash + 1, end, last);
        if (ec2 != std::errc() || ptr != end || last < range.first)
            return std::nullopt;
        range.last = last;
    }
    return range;
}

} // namespace

Handler serve_folder(std::filesystem::path root, RangeSupport ranges) {
    return [root = std::move(root), ranges](const Request& request) -> Response {
        auto path = file_for(root, request.target);
        std::error_code ec;
        // The overload with an error code reports a missing or unreadable path as false instead of
        // throwing, so it ends as a 404.
        if (!path || !std::filesystem::is_regular_file(*path, ec))
            return {.status = 404, .body = "not found\n"};
        std::ifstream in(*path, std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        Headers headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};

        auto range_header = request.header("range");
        // With any setting but Honour a Range header is ignored and the whole file is sent,
        // although Accept-Ranges is still announced.
        auto range = ranges == RangeSupport::Honour && range_header ? parse_range(*range_header) : std::nullopt;
        if (!range)
            return {.headers = std::move(headers), .body = std::move(content)};

        const std::uint64_t size = content.size();
        // An empty file gives 416 for every parsed range, which also keeps `size - 1` below from
        // wrapping around.
        if (range->first >= size) {
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return {.status = 416, .headers = std::move(headers)};
        }
        // A range reaching past the end is cut to the last byte. For a 100-byte file,
        // "bytes=90-500" gives last = 99, the header "bytes 90-99/100" and a body of 99 - 90 + 1 =
        // 10 bytes.
        std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                  "/" + std::to_string(size));
        return {.status = 206, .headers = std::move(headers), .body = content.substr(range->first, last - range->first + 1)};
    };
}

} // namespace launcher::test
