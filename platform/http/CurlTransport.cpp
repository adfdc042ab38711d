#include "http/CurlTransport.h"

#include "http/CaStore.h"

#include <curl/curl.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rv {

namespace {

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString effectiveCaFile(const CurlTransport::Options &options)
{
    // An explicit option wins over the environment; if both are empty, curl keeps its default
    // certificate store.
    if (!options.caFile.isEmpty())
        return options.caFile;
    return qEnvironmentVariable("RINGVANE_GV_CA_FILE");
}

// A kept-alive HTTP/1.1 connection has nothing to say between requests: anything readable is
// the server closing it (end of stream, or TLS close_notify ahead of it). libcurl's own check
// only catches the bare end of stream and would otherwise send on the dying connection, then
// resend on a new one, which we refuse; so such a connection is dropped before it is used.
bool idleConnectionUsable(CURL *easy)
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return true; // no connection kept: libcurl opens one
    pollfd p{socket, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

} // namespace

struct CurlTransport::Core {
    using Clock = std::chrono::steady_clock;

    explicit Core(Options o) : options(std::move(o))
    {
        share = curl_share_init();
        if (!share)
            return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Core::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Core::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Core()
    {
        std::vector<Idle> left;
        {
            std::lock_guard guard(poolLock);
            stopping = true;
            left.swap(idle);
        }
        poolChanged.notify_all();
        if (reaper.joinable())
            reaper.join();
        for (const Idle &i : left)
            curl_easy_cleanup(i.easy);
        if (share)
            curl_share_cleanup(share);
    }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user)
    {
        static_cast<Core *>(user)->locks[index(data)].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *user)
    {
        static_cast<Core *>(user)->locks[index(data)].unlock();
    }
    static size_t index(curl_lock_data data)
    {
        // An unexpected kind falls back to the first mutex, in lock and unlock alike, so the pair
        // still matches.
        const auto i = static_cast<size_t>(data);
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    Clock::duration idleTimeout() const { return std::chrono::milliseconds(std::max(0L, options.idleTimeoutMs)); }

    CURL *newEasy() const
    {
        CURL *easy = curl_easy_init();
        if (!easy)
            return nullptr;
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // the cookie engine, nothing loaded
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
        // Backs up the reaper: libcurl itself never reuses a connection idle for longer.
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, std::max(1L, (options.idleTimeoutMs + 999) / 1000));
        // The certificates come from one store per process, read once, not from the file at
        // every new connection.
        const QString ca = effectiveCaFile(options);
        if (!rv::http::useSharedCaStore(easy, ca) && !ca.isEmpty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, ca.toLocal8Bit().constData()); // copied by curl
        return easy;
    }

    // A handle for one request, used by the calling thread alone until release().
    CURL *acquire()
    {
        std::vector<CURL *> drop;
        CURL *easy = nullptr;
        {
            std::lock_guard guard(poolLock);
            const Clock::time_point now = Clock::now();
            while (!idle.empty()) {
                const Idle last = idle.back();
                idle.pop_back();
                if (now - last.since >= idleTimeout()) {
                    drop.push_back(last.easy); // the reaper has not come round to it yet
                    continue;
                }
                easy = last.easy;
                break;
            }
        }
        if (easy && !idleConnectionUsable(easy)) {
            drop.push_back(easy);
            easy = nullptr;
        }
        for (CURL *d : drop)
            curl_easy_cleanup(d);
        return easy ? easy : newEasy();
    }

    void release(CURL *easy)
    {
        CURL *evicted = nullptr;
        bool kept = false;
        {
            std::lock_guard guard(poolLock);
            if (!stopping && options.maxIdleConnections > 0 && startReaper()) {
                if (idle.size() >= static_cast<size_t>(options.maxIdleConnections)) {
                    evicted = idle.front().easy; // the coldest goes
                    idle.erase(idle.begin());
                }
                idle.push_back(Idle{easy, Clock::now()});
                kept = true;
            }
        }
        if (kept)
            poolChanged.notify_all();
        else
            curl_easy_cleanup(easy);
        if (evicted)
            curl_easy_cleanup(evicted);
    }

    int idleCount() const
    {
        std::lock_guard guard(poolLock);
        return static_cast<int>(idle.size());
    }

    // Called with poolLock held. False when no thread could be had: then nothing is kept, as
    // nothing would close it.
    bool startReaper()
    {
        if (reaper.joinable())
            return true;
        try {
            reaper = std::thread([this] { reap(); });
            return true;
        } catch (const std::system_error &) {
            return false;
        }
    }

    // Closes connections once they have idled for the documented time. The pool is ordered by
    // return time, oldest first.
    void reap()
    {
        std::unique_lock guard(poolLock);
        while (!stopping) {
            if (idle.empty()) {
                poolChanged.wait(guard);
                continue;
            }
            const Clock::time_point due = idle.front().since + idleTimeout();
            if (Clock::now() < due) {
                poolChanged.wait_until(guard, due);
                continue;
            }
            std::vector<CURL *> expired;
            const Clock::time_point now = Clock::now();
            while (!idle.empty() && now - idle.front().since >= idleTimeout()) {
                expired.push_back(idle.front().easy);
                idle.erase(idle.begin());
            }
            guard.unlock();
            for (CURL *e : expired)
                curl_easy_cleanup(e);
            guard.lock();
        }
    }

    struct Idle {
        CURL *easy;
        Clock::time_point since;
    };

    const Options options;
    CURLSH *share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    mutable std::mutex poolLock;
    std::condition_variable poolChanged;
    std::vector<Idle> idle; // guarded by poolLock; oldest first
    bool stopping = false;  // guarded by poolLock
    std::thread reaper;     // started with the first handle kept
};

namespace {

// A borrowed handle goes back to the pool however the request ends.
class Borrowed {
public:
    explicit Borrowed(CurlTransport::Core &core) : core_(core), easy_(core.acquire()) {}
    ~Borrowed()
    {
        if (easy_)
            core_.release(easy_);
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    CURL *get() const { return easy_; }

private:
    CurlTransport::Core &core_;
    CURL *easy_;
};

// State of one request, shared by both callbacks. It lives on send's stack, which is why send
// clears the pointers to it afterwards.
struct Sink {
    QByteArray *body;
    qint64 limit;
    int sends = 0;
};

// libcurl silently sends a request again when a reused connection dies before any answer
// byte. The request may already have taken effect (an SMS sent, a callback placed), and retries
// belong to the caller's procedures: a second send within one request is refused.
int beforeSend(void *user, char *, char *, int, int)
{
    auto *sink = static_cast<Sink *>(user);
    // The first call raises sends to 1 and proceeds; a second raises it to 2 and aborts, and send
    // later reads the count to choose its error text.
    return ++sink->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t writeBody(char *data, size_t size, size_t count, void *user)
{
    auto *sink = static_cast<Sink *>(user);
    const size_t n = size * count;
    // Tested before appending, so the body can't exceed the limit: with a limit of 10 and 8 bytes
    // held, 2 more fit and 3 end the transfer.
    if (sink->body->size() + static_cast<qint64>(n) > sink->limit)
        return 0; // too large: ends the transfer with a write error
    sink->body->append(data, static_cast<qsizetype>(n));
    return n;
}

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n');
}

bool names(const HttpRequest &request, const char *header)
{
    for (const auto &h : request.headers)
        if (h.first.compare(header, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const QByteArray &line)
    {
        // curl copies the line. On failure it returns null and leaves the old list intact, so list
        // is replaced only on success and the destructor can still free it.
        curl_slist *next = curl_slist_append(list, line.constData());
        if (!next)
            return false;
        list = next;
        return true;
    }
};

HttpResponse failure(const QString &why)
{
    HttpResponse r;
    r.error = why;
    return r;
}

} // namespace

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {}

CurlTransport::~CurlTransport() = default;

CurlTransport::Core &CurlTransport::core() const
{
    std::call_once(coreOnce_, [this] {
        globalInit();
        core_ = std::make_unique<Core>(options_);
    });
    return *core_;
}

const CurlTransport::Options &CurlTransport::options() const
{
    return options_;
}

int CurlTransport::idleConnections() const
{
    return core().idleCount();
}

HttpResponse CurlTransport::send(const HttpRequest &request)
{
    Core &core = this->core();
    if (!core.share)
        return failure(QStringLiteral("HTTP client unavailable"));
    const bool post = request.method == "POST";
    if (!post && request.method != "GET")
        return failure(QStringLiteral("unsupported method"));

    HeaderList headers;
    for (const auto &[name, value] : request.headers) {
        // A line break would let a value smuggle in headers of its own.
        if (name.isEmpty() || hasLineBreak(name) || hasLineBreak(value) || name.contains(':'))
            return failure(QStringLiteral("malformed header"));
        // "Name;" is curl's way of sending a header with an empty value.
        if (!headers.add(value.isEmpty() ? name + ';' : name + ": " + value))
            return failure(QStringLiteral("out of memory"));
    }
    // Only the named headers go out: switch off the ones curl adds by itself.
    for (const char *own : {"Accept", "Expect"})
        if (!names(request, own))
            headers.add(QByteArray(own) + ':');
    if (post && !names(request, "Content-Type"))
        headers.add("Content-Type:");

    const Borrowed handle(core);
    CURL *easy = handle.get();
    if (!easy)
        return failure(QStringLiteral("HTTP client unavailable"));

    HttpResponse response;
    Sink sink{&response.body, options_.maxBodyBytes};
    char errorText[CURL_ERROR_SIZE] = {0};
    const QByteArray url = request.url.toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &beforeSend);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(easy);

    // Nothing of this request may stay referenced by the reused handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
    if (post)
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

    if (code != CURLE_OK) {
        response.body.clear();
        if (sink.sends > 1) {
            response.error = QStringLiteral("connection lost before an answer (not resent)");
            return response;
        }
        response.error = QString::fromUtf8(curl_easy_strerror(code));
        if (errorText[0])
            response.error += QStringLiteral(": ") + QString::fromUtf8(errorText);
        return response;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.received = true;
    response.status = static_cast<int>(status);
    return response;
}

QList<HttpCookie> CurlTransport::cookies() const
{
    QList<HttpCookie> out;
    Core &core = this->core();
    if (!core.share)
        return out;
    const Borrowed handle(core);
    CURL *easy = handle.get();
    if (!easy)
        return out;
    curl_slist *list = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK)
        return out;
    // Netscape lines: domain, subdomains, path, secure, expiry, name, value.
    for (curl_slist *item = list; item; item = item->next) {
        const QList<QByteArray> f = QByteArray(item->data).split('\t');
        if (f.size() < 7)
            continue;
        HttpCookie c;
        QByteArray domain = f[0];
        if (domain.startsWith("#HttpOnly_"))
            domain.remove(0, 10);
        c.domain = QString::fromUtf8(domain);
        c.includeSubdomains = f[1] == "TRUE";
        c.path = QString::fromUtf8(f[2]);
        c.secure = f[3] == "TRUE";
        c.expires = f[4].toLongLong();
        c.name = QString::fromUtf8(f[5]);
        c.value = QString::fromUtf8(f.mid(6).join('\t'));
        out.push_back(c);
    }
    curl_slist_free_all(list);
    return out;
}

CurlTransport &processHttpTransport()
{
    // Never deleted, so it can still be used while static destructors run at exit.
    static CurlTransport *transport = new CurlTransport;
    return *transport;
}

} // namespace rv
