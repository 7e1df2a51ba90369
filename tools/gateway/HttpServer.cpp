// gateway::HttpServer: libmicrohttpd in its own polling threads (epoll), with suspended
// connections for replies that come later and for streams waiting for their next text.
#include "HttpServer.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "GatewayLog.h"
#include "GatewayPayloads.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;
// Upper limit for Stop's wait for woken connections to finish; Stop goes on earlier once both live
// sets are empty.
constexpr auto kStopGrace = std::chrono::seconds(2);

std::string ErrorJson(const std::string& text) { return "{\"error\":" + JsonString(text) + "}"; }

HttpReply Error(int status, const std::string& text) {
    HttpReply r;
    r.status = status;
    r.body = ErrorJson(text);
    return r;
}

// IPv4 only: the AF_INET hint is what makes the cast to sockaddr_in valid. The first address found
// is taken, and `addr` stays untouched on failure.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in& addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    addr.sin_port = htons(port);
    freeaddrinfo(found);
    return true;
}

// A missing header and an empty one both come back as an empty string.
std::string Header(MHD_Connection* connection, const char* name) {
    const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return v != nullptr ? v : "";
}

// Every answer: no caching, no guessing of types, never inside another site's frame.
void AddCommonHeaders(MHD_Response* response, const std::string& type) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
}

int Queue(MHD_Connection* connection, const HttpReply& reply) {
    // MUST_COPY makes the library take its own copy of the body, so `reply` may be a temporary
    // that dies when this function returns.
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    AddCommonHeaders(response, reply.contentType);
    if (!reply.extraHeaderName.empty()) {
        MHD_add_response_header(response, reply.extraHeaderName.c_str(),
                                reply.extraHeaderValue.c_str());
    }
    MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Gives up only this function's reference; a queued response stays alive until the connection
    // has finished with it.
    MHD_destroy_response(response);
    return rc;
}

void OnLibraryLog(void*, const char* fmt, va_list ap) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    // LogLine adds its own newline, so line ends in the library's text are stripped to avoid blank
    // lines in the log.
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    LogLine(kLogInfo, "http: %s", line);
}

}  // namespace

// ---- HttpStream -------------------------------------------------------------------------------

bool HttpStream::Push(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended) return false;
    // The text that would pass the limit is dropped whole, and false is returned for it. Earlier
    // text still goes out, because Read empties the queue before it looks at m_ended.
    if (m_queued.size() + text.size() > kMaxQueuedBytes) {
        m_ended = true;  // the client cannot keep up: what is queued goes, then the end
    } else {
        m_queued += text;
    }
    // The flag is cleared together with the resume, under the lock, so each suspension is matched
    // by one resume however many Push and Close calls follow.
    if (m_suspended && m_connection != nullptr) {
        m_suspended = false;
        MHD_resume_connection(m_connection);
    }
    return !m_ended;
}

// Ends the stream without discarding queued text. The resume is needed because a suspended
// connection would not call Read again and so would never see the end.
void HttpStream::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    if (m_suspended && m_connection != nullptr) {
        m_suspended = false;
        MHD_resume_connection(m_connection);
    }
}

bool HttpStream::Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}

// Called by the library when it can send more: a positive result is a byte count, 0 means nothing
// yet, and -1 ends the stream. Text longer than `max` stays queued for the next call.
long HttpStream::Read(char* buf, size_t max) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_queued.empty()) {
        const size_t n = std::min(max, m_queued.size());
        std::memcpy(buf, m_queued.data(), n);
        m_queued.erase(0, n);
        return static_cast<long>(n);
    }
    if (m_ended || m_connection == nullptr) return -1;
    // Checking for an empty queue and suspending happen under one lock. Otherwise a Push in
    // between would find no suspended connection to wake, and its text would wait until the next
    // Push or Close.
    m_suspended = true;
    MHD_suspend_connection(m_connection);
    return 0;
}

void HttpStream::Attach(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection = connection;
}

// From here on the connection pointer is not used again: Push returns false, and Close has nothing
// to resume.
void HttpStream::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection = nullptr;
    m_ended = true;
}

// ---- HttpServer -------------------------------------------------------------------------------

// One request on one connection, from its first line to its last byte of reply.
struct HttpServer::Exchange {
    HttpRequest request;
    Clock::time_point started = Clock::now();
    // Set once the request has been refused or given to the handler, so that further calls for the
    // same request do not run the handler again.
    bool handled = false;
    std::mutex mutex;                     // guards the three below
    MHD_Connection* suspended = nullptr;  // while a later reply is awaited
    bool replied = false;
    HttpReply reply;

    // The later reply: stored, and the connection woken to send it.
    void Complete(HttpReply r) {
        std::lock_guard<std::mutex> lock(mutex);
        // A null pointer means the connection is already finished or the server has stopped.
        // Together with `replied` this makes late and repeated completions harmless: the first
        // reply counts.
        if (suspended == nullptr || replied) return;
        reply = std::move(r);
        replied = true;
        // Resumed while the mutex is held, so Forget cannot clear the pointer between the check
        // and this call.
        MHD_resume_connection(suspended);
    }
};

namespace {

// What a stream's response reads from, and whom it tells when it is freed.
struct StreamSource {
    // Shared ownership keeps the stream alive for as long as the library may still read from the
    // response.
    std::shared_ptr<HttpStream> stream;
    std::function<void()> onFree;
};

}  // namespace

struct HttpServer::Callbacks {
    static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char* upload,
                                size_t* uploadSize, void** context) {
        return static_cast<HttpServer*>(self)->Receive(connection, url, method, upload, uploadSize,
                                                       context) == MHD_YES
                   ? MHD_YES
                   : MHD_NO;
    }

    static void OnCompleted(void* self, MHD_Connection*, void** context,
                            MHD_RequestTerminationCode) {
        // The context is null when Receive never set up an exchange for this request.
        if (*context == nullptr) return;
        auto* held = static_cast<std::shared_ptr<Exchange>*>(*context);
        static_cast<HttpServer*>(self)->Forget(*held);
        // Frees only the connection's reference; a completion still held elsewhere keeps the
        // Exchange itself alive and finds `suspended` null.
        delete held;
        *context = nullptr;
    }
};

HttpServer::HttpServer(Handler handler) : m_handler(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& host, uint16_t port, std::string& error) {
    sockaddr_in addr{};
    if (!Resolve(host, port, addr)) {
        error = "HTTP address " + host + " cannot be resolved";
        return false;
    }
    // MHD_ALLOW_SUSPEND_RESUME is required by the suspend calls in Defer and HttpStream::Read.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                           MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    // The port argument is 0 because MHD_OPTION_SOCK_ADDR supplies both address and port.
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
        &OnLibraryLog, nullptr, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_THREAD_POOL_SIZE, kThreads,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxHeadBytes, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
        MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, this, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        error = "HTTP endpoint " + host + ":" + std::to_string(port) + " cannot be opened";
        return false;
    }
    // Asks for the port really bound, which differs from `port` when that is 0 and the system
    // picks one.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info != nullptr ? info->port : port;
    return true;
}

// Wakes everything that is suspended, waits a limited time for it to finish, then stops the
// daemon. A second call, such as the destructor's after an explicit Stop, returns at once.
void HttpServer::Stop() {
    if (m_daemon == nullptr) return;
    std::set<std::shared_ptr<Exchange>> waiting;
    std::set<std::shared_ptr<HttpStream>> streams;
    {
        std::lock_guard<std::mutex> lock(m_liveMutex);
        // Works on copies because the woken connections remove themselves from the live sets, in
        // Forget and in the stream's free callback, while these loops run.
        waiting = m_waiting;
        streams = m_streams;
    }
    for (const auto& ex : waiting) ex->Complete(Error(503, "the gateway is stopping"));
    for (const auto& s : streams) s->Close();
    // A connection must not be suspended when the daemon stops: let the woken ones finish.
    const auto until = Clock::now() + kStopGrace;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_liveMutex);
            if (m_waiting.empty() && m_streams.empty()) break;
        }
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    // The connections no longer exist, but completions and streams may still be held elsewhere.
    // Clearing their pointers keeps a late Complete or Push from resuming a connection that is
    // gone.
    for (const auto& ex : waiting) {
        std::lock_guard<std::mutex> lock(ex->mutex);
        ex->suspended = nullptr;
    }
    for (const auto& s : streams) s->Detach();
}

int HttpServer::Receive(MHD_Connection* connection, const char* url, const char* method,
                        const char* upload, size_t* uploadSize, void** context) {
    // The library calls this several times per request: first with a null context once the headers
    // are in, then for each piece of body, and finally with an upload size of 0. The exchange
    // stored in the context ties these calls together.
    if (*context == nullptr) {
        auto ex = std::make_shared<Exchange>();
        ex->request.method = method;
        ex->request.path = url;
        ex->request.authorization = Header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        ex->request.contentType = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        *context = new std::shared_ptr<Exchange>(ex);
        const std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // Refuses by the declared length before any body is read. A request without Content-Length
        // passes here and is measured as its bytes arrive.
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxBodyBytes) {
            ex->handled = true;
            return Queue(connection, Error(413, "request body larger than " +
                                                    std::to_string(kMaxBodyBytes) + " bytes"));
        }
        return MHD_YES;
    }
    std::shared_ptr<Exchange> ex = *static_cast<std::shared_ptr<Exchange>*>(*context);
    if (*uploadSize > 0) {
        // The size is set back to 0 to tell the library that the whole piece was consumed;
        // otherwise it would offer the bytes again.
        const size_t n = *uploadSize;
        *uploadSize = 0;
        if (ex->handled) return MHD_YES;  // refused already: the rest is discarded
        // Measured from the first call and checked when body bytes arrive, so a slow trickle of
        // data does not extend the time allowed.
        if (Clock::now() - ex->started > std::chrono::seconds(kRequestTimeoutS)) {
            ex->handled = true;
            return Queue(connection, Error(408, "request body not complete within " +
                                                    std::to_string(kRequestTimeoutS) + " s"));
        }
        // Counts the bytes really received, so the limit does not depend on what the client
        // declared.
        if (ex->request.body.size() + n > kMaxBodyBytes) {
            ex->handled = true;
            return Queue(connection, Error(413, "request body larger than " +
                                                    std::to_string(kMaxBodyBytes) + " bytes"));
        }
        ex->request.body.append(upload, n);
        return MHD_YES;
    }
    // A deferred request comes back here after Complete resumes it. The lock is needed because the
    // reply was written by whichever thread ran the completion.
    if (ex->handled) {
        std::lock_guard<std::mutex> lock(ex->mutex);
        return ex->replied ? Queue(connection, ex->reply) : MHD_YES;
    }
    ex->handled = true;
    return Handle(connection, ex);
}

// Runs the handler on the library's polling thread, so a slow handler holds up the other
// connections of that thread. If an outcome sets several fields, a stream wins over a later reply,
// and that over an immediate one.
int HttpServer::Handle(MHD_Connection* connection, const std::shared_ptr<Exchange>& ex) {
    HttpOutcome outcome = m_handler(ex->request);
    if (outcome.stream) return OpenStream(connection, outcome.stream);
    if (outcome.later) return Defer(connection, ex, outcome.later);
    return Queue(connection, outcome.reply);
}

int HttpServer::Defer(MHD_Connection* connection, const std::shared_ptr<Exchange>& ex,
                      const std::function<void(HttpCompletion)>& later) {
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        // Suspended before `later` runs, because the completion may be called at once, even from
        // inside `later`. Complete ignores an exchange without a suspended connection, so the
        // reply would be lost in the other order.
        ex->suspended = connection;
        MHD_suspend_connection(connection);
    }
    {
        std::lock_guard<std::mutex> lock(m_liveMutex);
        m_waiting.insert(ex);
    }
    // Called with no lock held, since Complete takes the exchange's mutex. The lambda's shared
    // pointer keeps the exchange alive until the last copy of the completion is gone.
    later([ex](HttpReply reply) { ex->Complete(std::move(reply)); });
    return MHD_YES;
}

int HttpServer::OpenStream(MHD_Connection* connection, const std::shared_ptr<HttpStream>& stream) {
    // Runs when the library frees the response, whether the stream ended or the client left. It
    // takes the stream out of m_streams, which Stop waits to see empty.
    auto* source = new StreamSource{stream, [this, stream] {
                                        stream->Detach();
                                        std::lock_guard<std::mutex> lock(m_liveMutex);
                                        m_streams.erase(stream);
                                    }};
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096,
        [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
            long n = static_cast<StreamSource*>(cls)->stream->Read(buf, max);
            // Translates Read's -1 into the library's end marker; 0 passes through after Read has
            // suspended the connection.
            return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
        },
        source,
        [](void* cls) {
            auto* s = static_cast<StreamSource*>(cls);
            s->onFree();
            delete s;
        });
    if (response == nullptr) return MHD_NO;
    AddCommonHeaders(response, "text/event-stream; charset=utf-8");
    // Must come before the response is queued: Read treats a stream without a connection as ended.
    stream->Attach(connection);
    {
        std::lock_guard<std::mutex> lock(m_liveMutex);
        m_streams.insert(stream);
    }
    MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // If queueing failed, this drops the last reference and the free callback runs right here. It
    // locks m_liveMutex, so the insertion above keeps that lock in its own scope.
    MHD_destroy_response(response);
    return rc;
}

// Runs at the end of every request that has an exchange; for one that was not deferred the erase
// finds nothing. The two locks are taken one after the other, never nested.
void HttpServer::Forget(const std::shared_ptr<Exchange>& ex) {
    {
        std::lock_guard<std::mutex> lock(ex->mutex);
        ex->suspended = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_liveMutex);
    m_waiting.erase(ex);
}

}  // namespace gateway
