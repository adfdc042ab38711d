// Drives the real gv-service binary over HTTPS the way the phone's client does.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The expected literals in the tests come from this account, so a change here must be carried into
// them. The password holds '@', a space, '+', '&' and '%', which makes form-escaping mistakes fail
// the login. 12125551212 is pinned to access number 16465550100, while other targets get one from
// prefix 1646555. The apostrophe in the inbox name exercises HTML escaping.
const char kConfig[] = R"({
  "mailDomain": "example.com",
  "accounts": [{
    "email": "ann@example.com",
    "password": "p@ss w+rd&%",
    "gvNumber": "16465550000",
    "balance": "$4.20",
    "accessNumbers": {"12125551212": "16465550100"},
    "defaultAccessPrefix": "1646555",
    "inbox": [{"name": "Ann O'Neil", "number": "+12125551212", "text": "hi"}],
    "voicemails": [{"name": "Bob", "number": "+13105550123", "transcript": "call me", "durationSeconds": 7}]
  }]
})";

// The password escaped as the client escapes it.
const std::string kLogin = "Email=ann%40example.com&Passwd=p%40ss%20w%2Brd%26%25&service=grandcentral&source=Tidekit";
// A complete header line, name included, because Client passes its header strings to libcurl as
// they stand.
const std::string kUserAgent =
    "User-Agent: Mozilla/5.0 (iPhone; U; CPU iPhone OS 3_0 like Mac OS X; en-us) AppleWebKit/528.18 "
    "(KHTML, like Gecko) Version/4.0 Mobile/7A341 Safari/528.16";
// Doubles as the request path and as the endpoint selector in fault rules, so both must keep the
// same spelling.
const std::string kBilling = "/voice/b/0/m/billing";
// The account's gvNumber as the billing page shows it: 16465550000 loses its leading 1 and becomes
// (646) 555-0000. Its presence also tells a normal billing page from a faulty one.
const std::string kOwnNumber = "<b class=\"ms3\">(646) 555-0000</b>";

// A file that can't be opened yields an empty string instead of an error, so callers have to judge
// by the content.
std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void writeFile(const fs::path &path, const std::string &data)
{
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before a service is started on it. Write errors are not reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Every byte but the unreserved ones as %XX, which is how the client escapes values.
std::string escape(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes above 127: a negative char would be invalid input for
    // isalnum and would index in front of the hex table.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // The high four bits give the first digit and the low four the second: '@' is 0x40, so
            // it becomes %40, and '+' is 0x2B, so it becomes %2B.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value behind a key up to a stop character, as the client reads answers.
std::optional<std::string> scan(const std::string &body, const std::string &key, char stop)
{
    const std::size_t at = body.find(key);
    // A missing key gives nullopt, which keeps it apart from a key whose value is empty.
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t from = at + key.size();
    // For the key "ok": and the stop ',', the text "ok":true, gives true. Without a stop
    // character, find returns npos, the count becomes huge and substr cuts it down to the rest of
    // the body.
    return body.substr(from, body.find(stop, from) - from);
}

std::string authorization(const std::string &token)
{
    return "Authorization: GoogleLogin auth=" + token;
}

// The token is inserted without JSON escaping, so this suits values that hold no quote or
// backslash.
std::string gvxBody(const std::string &gvx)
{
    return "{\"gvx\":\"" + gvx + "\"}";
}

// The outcome of one request. code tells whether the transfer worked and status what the server
// said, and both are needed: a truncated answer can carry a status and still fail, while a
// connection that never got an answer leaves status at 0.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // A header that is repeated keeps its last value, since onHeader overwrites the entry.
    std::map<std::string, std::string> headers; // lower-case names
};

// One libcurl handle: keeps its connection alive and its own cookie store, like the client.
class Client {
public:
    Client(std::string base, const fs::path &caFile, long timeoutMs = 20000)
        : base_(std::move(base)), handle_(curl_easy_init())
    {
        // Replaces libcurl's default CA bundle, so the service's certificate is checked against
        // the CA file the service wrote into its state directory.
        curl_easy_setopt(handle_, CURLOPT_CAINFO, caFile.c_str());
        // Setting this option switches on the handle's cookie engine, which cookies() reads and
        // which returns the gvx cookie on later requests.
        curl_easy_setopt(handle_, CURLOPT_COOKIEFILE, "");
        // The limit covers the whole transfer, connecting included. The "slow" fault case depends
        // on it: 1500 ms against a delay of 60000 ms ends in CURLE_OPERATION_TIMEDOUT.
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, timeoutMs);
        // Keeps libcurl from using signals for timeouts, which matters because one test runs a
        // client on a second thread.
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Client::onBody);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Client::onHeader);
    }
    ~Client()
    {
        curl_slist_free_all(resolve_);
        curl_easy_cleanup(handle_);
    }
    // The handle and the resolve list are freed in the destructor, so a copy would free them
    // twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    Reply get(const std::string &path, const std::vector<std::string> &headers = {})
    {
        // Options stay on the handle between requests, so a GET that follows a POST has to switch
        // the method back.
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        return perform(path, headers);
    }

    Reply post(const std::string &path, const std::string &body, const std::vector<std::string> &headers = {})
    {
        // The size must be set before COPYPOSTFIELDS, because libcurl copies the body at that call
        // and uses the size known by then; a size left from an earlier request would copy the
        // wrong number of bytes. Setting the fields also turns the request into a POST.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, body.c_str());
        return perform(path, headers);
    }

    // Netscape cookie lines: domain, subdomains, path, secure, expiry, name, value.
    std::vector<std::vector<std::string>> cookies()
    {
        std::vector<std::vector<std::string>> out;
        curl_slist *list = nullptr;
        curl_easy_getinfo(handle_, CURLINFO_COOKIELIST, &list);
        for (curl_slist *item = list; item; item = item->next) {
            std::vector<std::string> fields;
            // Splitting with getline drops an empty last field, so a cookie without a value yields
            // six fields instead of seven. Callers therefore check for seven before they read the
            // value at index 6.
            std::stringstream line(item->data);
            for (std::string f; std::getline(line, f, '\t');)
                fields.push_back(f);
            out.push_back(fields);
        }
        // CURLINFO_COOKIELIST hands out a list that the caller owns. The strings were copied into
        // the result above, so it can go now.
        curl_slist_free_all(list);
        return out;
    }

    // Makes the handle connect to the given address for a host and port without a name lookup,
    // while the certificate is still checked against the host name in the URL. The entry has the
    // form host:port:address.
    void resolveTo(const std::string &hostPort, const std::string &address)
    {
        resolve_ = curl_slist_append(resolve_, (hostPort + ":" + address).c_str());
        curl_easy_setopt(handle_, CURLOPT_RESOLVE, resolve_);
    }

    void setBase(std::string base) { base_ = std::move(base); }

private:
    // libcurl may deliver a body in several pieces, hence the append. Returning any count other
    // than the one received would make libcurl abort the transfer. The function is static because
    // libcurl takes a plain function pointer.
    static size_t onBody(char *data, size_t size, size_t n, void *user)
    {
        static_cast<Reply *>(user)->body.append(data, size * n);
        return size * n;
    }

    // Called once per header line. "Location: /accounts/ServiceLogin\r\n" is stored under
    // "location" with the value "/accounts/ServiceLogin", without the leading space and the line
    // ending.
    static size_t onHeader(char *data, size_t size, size_t n, void *user)
    {
        const std::string line(data, size * n);
        const std::size_t colon = line.find(':');
        // The status line and the blank line that ends the headers have no colon and are passed
        // over.
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of("\r\n") + 1);
            static_cast<Reply *>(user)->headers[name] = value;
        }
        return size * n;
    }

    // Shared end of get() and post(), which have already set the method and body. The path is
    // joined to the base as it stands, so callers must percent-encode it. Transfer errors are
    // returned in the reply, not thrown.
    Reply perform(const std::string &path, const std::vector<std::string> &headers)
    {
        Reply reply;
        curl_slist *list = nullptr;
        for (const std::string &h : headers)
            list = curl_slist_append(list, h.c_str());
        const std::string url = base_ + path;
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
        // Both callbacks write into this local reply, so the pointers are good just for this call
        // and are set anew for each request.
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply);
        reply.code = curl_easy_perform(handle_);
        // Read after failed transfers too; it gives 0 when no response arrived.
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
        // The handle keeps the pointer to the header list, so it is detached before the list is
        // freed. Otherwise the handle would be left with a dangling pointer.
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return reply;
    }

    std::string base_;
    CURL *handle_;
    // Owned here until destruction, because libcurl keeps the pointer and does not copy the list.
    // Null until resolveTo() is called.
    curl_slist *resolve_ = nullptr;
};

// A gv-service child process.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess &) = delete;
    ~ServiceProcess()
    {
        // Covers a test that returns early. After a normal stop() or run(), pid_ is already -1 and
        // nothing is signalled.
        if (pid_ > 0)
            stop();
    }

    // Starts the service and waits for its ready file; the URL is empty on failure.
    std::string start(const fs::path &stateDir, const fs::path &readyFile, const std::optional<fs::path> &config)
    {
        // A ready file left from an earlier run would be taken for the new process's signal, and
        // its URL might name a port that is no longer served.
        fs::remove(readyFile);
        // No fixed port is asked for; the address in use is learned from the ready file's content.
        // This lets several services run side by side, as the CA test needs.
        std::vector<std::string> args{GV_SERVICE_PATH, "--state-dir", stateDir.string(), "--port", "0",
                                      "--ready-file", readyFile.string()};
        if (config) {
            args.push_back("--config");
            args.push_back(config->string());
        }
        if (spawn(args) != 0)
            return {};
        // Waits up to about 30 seconds, 600 polls of 50 ms. If that runs out, the child is still
        // alive and pid_ stays set, so a later stop() or the destructor ends it.
        for (int i = 0; i < 600; ++i) {
            if (fs::exists(readyFile))
                return readFile(readyFile);
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended
            // and been reaped. An early exit thus fails at once instead of using up the whole
            // wait.
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // Runs the service to its end, e.g. on a bad configuration; the exit status or -1.
    int run(const std::vector<std::string> &args)
    {
        // Here -1 means that fork failed, that a signal ended the process or that it outlasted the
        // 30-second wait and was killed.
        if (spawn(args) != 0)
            return -1;
        return waitForExit(600);
    }

    // SIGTERM; the exit status, or -1 when it had to be killed or did not exit normally.
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        // Allows about 20 seconds, 400 polls of 50 ms, for an orderly end before SIGKILL.
        return waitForExit(400);
    }

private:
    int spawn(const std::vector<std::string> &args)
    {
        // The array is built before fork, so the child allocates nothing before execv. Its
        // pointers refer to the strings in args, which outlive the call.
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A crashed or killed test must not leave the service behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // execv returns only if it failed. _exit then ends the child without running the test
            // program's exit handlers or flushing its copied output buffers, and 127 shows up as
            // the exit status in the parent.
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0 ? 0 : -1;
    }

    int waitForExit(int polls)
    {
        for (int i = 0; i < polls; ++i) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                // A reaped pid can be given to another process, so it is forgotten at once and no
                // later kill can hit a stranger.
                pid_ = -1;
                // Death by a signal has no exit status and is reported as -1, which keeps it apart
                // from a clean 0.
                return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // SIGKILL can't be caught or ignored, so the blocking waitpid that follows gets its result
        // and leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return -1;
    }

    // Positive while there is a child that has not been reaped; -1 otherwise. stop() and the
    // destructor depend on this.
    pid_t pid_ = -1;
    int status_ = 0;
};

// A body that isn't a JSON object gives an empty object. Lookups then return default values, and a
// broken answer shows up as a failed expectation instead of a crash.
QJsonObject jsonOf(const Reply &reply)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
}

// What signIn() collects. A field stays empty when its step failed. Tests also build it by
// position, as auth, rnrSe, gvx, so the order of the fields matters.
struct Credentials {
    std::string auth;
    std::string rnrSe; // as the service sent it, unescaped
    std::string gvx;
};

// Gives each test its own temporary directory, service process and control client, so no state
// passes from one test to the next. The control client talks to the /_control endpoints over its
// own connection, apart from the clients under test.
class GvServiceTest : public ::testing::Test {
protected:
    // Global setup has to come before handles are used on several threads, so it is done once
    // ahead of the tests.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "gvservice-test-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, which is why dir_ is taken from
        // pattern after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        writeFile(dir_ / "config.json", kConfig);
        ASSERT_TRUE(startService(dir_ / "config.json"));
    }

    // Expects a running service that exits with 0, so a test that stops it must start it again
    // before it ends. stop() without a child returns -1 and would fail here.
    void TearDown() override
    {
        control_.reset();
        EXPECT_EQ(service_.stop(), 0) << "the service must end cleanly on SIGTERM";
        EXPECT_FALSE(fs::exists(readyFile())) << "a stopped service leaves no ready file";
        fs::remove_all(dir_);
    }

    bool startService(const std::optional<fs::path> &config)
    {
        url_ = service_.start(stateDir(), readyFile(), config);
        // rfind with position 0 matches at the start only, so this checks the prefix. It also
        // rejects the empty URL that start() returns on failure.
        if (url_.rfind("https://127.0.0.1:", 0) != 0)
            return false;
        // Made anew on each start, since the URL can change with the port.
        control_ = std::make_unique<Client>(url_, caFile());
        return true;
    }

    int stopService()
    {
        control_.reset();
        return service_.stop();
    }

    // Stays the same across a restart within a test, which is what lets a second run find the
    // first run's CA files.
    fs::path stateDir() const { return dir_ / "state"; }
    fs::path readyFile() const { return dir_ / "ready"; }
    fs::path caFile() const { return stateDir() / "ca.pem"; }

    // Each call gives a separate connection and an empty cookie store. The URL is taken at the
    // time of the call, so a client made before a restart keeps the old one.
    std::unique_ptr<Client> client(long timeoutMs = 20000) const
    {
        return std::make_unique<Client>(url_, caFile(), timeoutMs);
    }

    // These two helpers drop the HTTP status and the transfer code. Where the status counts, tests
    // use control_ directly.
    QJsonObject controlGet(const std::string &path) { return jsonOf(control_->get(path)); }
    QJsonObject controlPost(const std::string &path, const std::string &json) { return jsonOf(control_->post(path, json)); }

    // Login, rnr_se token and gvx cookie, fetched as the client fetches them.
    Credentials signIn(Client &c)
    {
        // The order is fixed: the login yields the token that the next two requests send. Failed
        // steps leave empty strings and raise no failure here, so callers check the fields they
        // need.
        Credentials creds;
        creds.auth = scan(c.post("/accounts/ClientLogin", kLogin).body, "Auth=", '\n').value_or("");
        creds.rnrSe = scan(c.get("/voice/request/unread", {authorization(creds.auth)}).body, "\"r\":\"", '"')
                          .value_or("");
        // The answer's body is of no interest; the request is made for the gvx cookie it leaves in
        // the client's store.
        c.get("/voice/m?initialauth&pli=1", {authorization(creds.auth), kUserAgent});
        for (const auto &cookie : c.cookies())
            if (cookie.size() == 7 && cookie[5] == "gvx")
                creds.gvx = cookie[6];
        return creds;
    }

    // target goes into the URL unescaped, so it must be plain digits. The gvx value travels in the
    // body, which lets a fresh client place a call with credentials that another client obtained.
    Reply call(Client &c, const Credentials &creds, const std::string &target)
    {
        return c.post("/voice/m/x?m=call&n=" + target + "&f=13105559999&v=6", gvxBody(creds.gvx),
                      {authorization(creds.auth), kUserAgent});
    }

    fs::path dir_;
    std::string url_;
    ServiceProcess service_;
    std::unique_ptr<Client> control_;
};

TEST_F(GvServiceTest, LoginAnswersByCredentials)
{
    struct Case {
        const char *name;
        std::string body;
        long status;
        const char *marker;
    };
    const std::string rest = "&service=grandcentral&source=Tidekit";
    // The password is "p@ss w+rd&%". "w%2Brd" decodes to "w+rd" and matches, while "w+rd" decodes
    // to "w rd" and is refused. The newline in the marker "\nAuth=" demands that the token start a
    // line of its own, after at least one other line.
    const Case cases[] = {
        {"full address, escaped password", kLogin, 200, "\nAuth="},
        {"bare user name, '+' as space", "Email=ann&Passwd=p%40ss+w%2Brd%26%25" + rest, 200, "\nAuth="},
        {"unescaped '+' decodes to a space", "Email=ann%40example.com&Passwd=p%40ss%20w+rd%26%25" + rest, 403,
         "Error=BadAuthentication"},
        {"wrong password", "Email=ann%40example.com&Passwd=s3cret" + rest, 403, "Error=BadAuthentication"},
        {"other domain", "Email=ann%40example.org&Passwd=p%40ss%20w%2Brd%26%25" + rest, 403, "Error=BadAuthentication"},
        {"no password", "Email=ann%40example.com" + rest, 403, "Error=BadAuthentication"},
    };
    auto c = client();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Reply r = c->post("/accounts/ClientLogin", k.body);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(contains(r.body, k.marker)) << r.body;
    }

    // Every login gets its own token and earlier ones stay live, so two processes can share an account.
    const std::string first = scan(c->post("/accounts/ClientLogin", kLogin).body, "Auth=", '\n').value_or("");
    const std::string second = scan(c->post("/accounts/ClientLogin", kLogin).body, "Auth=", '\n').value_or("");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(c->get("/voice/request/unread", {authorization(first)}).status, 200);
    EXPECT_EQ(c->get("/voice/request/unread", {authorization(second)}).status, 200);
    // One added character is enough to make the token unknown.
    EXPECT_EQ(c->get("/voice/request/unread", {authorization(first + "x")}).status, 401);
}

TEST_F(GvServiceTest, DirectDialSequenceOnOneConnection)
{
    // Starts the request log from a known point, since the exact counts below depend on it.
    controlPost("/_control/reset", "{}");
    auto c = client();
    const Credentials creds = signIn(*c);
    ASSERT_FALSE(creds.auth.empty());
    ASSERT_FALSE(creds.gvx.empty());

    // libcurl marks an HttpOnly cookie by putting "#HttpOnly_" before the domain in field 0. Field
    // 2 is the path and field 3 the Secure flag.
    for (const auto &cookie : c->cookies()) {
        if (cookie.size() == 7 && cookie[5] == "gvx") {
            EXPECT_EQ(cookie[0].rfind("#HttpOnly_", 0), 0u) << "gvx must be HttpOnly";
            EXPECT_EQ(cookie[3], "TRUE") << "gvx must be Secure";
            EXPECT_EQ(cookie[2], "/");
        }
    }

    struct Case {
        std::string target;
        std::optional<std::string> access; // nothing: any stable number from the default prefix
    };
    const Case cases[] = {{"12125551212", "16465550100"}, {"13105551234", std::nullopt}, {"011442079460000", std::nullopt}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.target);
        // Each target is called twice, so the second answer can show that the number doesn't
        // change.
        const Reply first = call(*c, creds, k.target);
        const Reply again = call(*c, creds, k.target);
        ASSERT_EQ(first.status, 200);
        const auto access = scan(first.body, "\"access_number\":\"", '"');
        ASSERT_TRUE(access);
        if (k.access) {
            EXPECT_EQ(*access, *k.access);
        }
        // The seven digits of the prefix and four more make the 11 digits expected below. The
        // pinned number meets this rule as well.
        EXPECT_EQ(access->rfind("1646555", 0), 0u);
        EXPECT_EQ(access->size(), 11u);
        EXPECT_EQ(scan(again.body, "\"access_number\":\"", '"'), access) << "access numbers are stable";
        EXPECT_EQ(scan(first.body, "\"formatted_balance\":\"", '"'), "$4.20");
    }
    // Each of these calls spoils one of the two tokens and keeps the other valid, so both are
    // shown to be checked. rnrSe is left empty because call() doesn't use it.
    EXPECT_EQ(call(*c, Credentials{creds.auth, {}, creds.gvx + "x"}, "12125551212").status, 401);
    EXPECT_EQ(call(*c, Credentials{creds.auth + "x", {}, creds.gvx}, "12125551212").status, 401);

    const QJsonObject log = controlGet("/_control/requests");
    const QJsonArray requests = log.value("requests").toArray();
    // Three requests from signIn(), six calls for three targets asked twice, and the two refused
    // ones. The control client's own requests must not be in the log, or the sum would not be 11.
    ASSERT_EQ(requests.size(), 3 + 6 + 2);
    // The refused calls are included, so a 401 must leave the connection open. The control
    // client's connection must not count either.
    EXPECT_EQ(log.value("connections").toInt(), 1);
    EXPECT_EQ(log.value("handshakes").toInt(), 1);
    const QStringList endpoints{"/accounts/ClientLogin", "/voice/request/unread", "/voice/m"};
    for (int i = 0; i < requests.size(); ++i) {
        const QJsonObject r = requests[i].toObject();
        EXPECT_EQ(r.value("endpoint").toString(), i < 3 ? endpoints[i] : QString("/voice/m/x?m=call"));
        EXPECT_EQ(r.value("connection"), requests[0].toObject().value("connection"));
    }
    // Index 3 is the first request after the three of signIn(), the first call to 12125551212.
    const QJsonObject callEntry = requests[3].toObject();
    EXPECT_EQ(callEntry.value("query").toString(), "m=call&n=12125551212&f=13105559999&v=6");
    EXPECT_EQ(callEntry.value("body").toString().toStdString(), gvxBody(creds.gvx));
    EXPECT_EQ(callEntry.value("headers").toObject().value("authorization").toString().toStdString(),
              "GoogleLogin auth=" + creds.auth);
    EXPECT_EQ(callEntry.value("status").toInt(), 200);

    const QJsonArray grants = controlGet("/_control/access").value("accessNumbers").toArray();
    // Repeated calls are listed one by one, while the two refused calls add nothing.
    ASSERT_EQ(grants.size(), 6);
    EXPECT_EQ(grants[0].toObject().value("accessNumber").toString(), "16465550100");
    EXPECT_EQ(grants[0].toObject().value("target").toString(), "12125551212");

    // A second client can't share the first one's connection, so the count goes from 1 to 2.
    auto other = client();
    call(*other, creds, "12125551212");
    EXPECT_EQ(controlGet("/_control/requests").value("connections").toInt(), 2);
}

TEST_F(GvServiceTest, CallbackNeedsTheSessionsRnrSe)
{
    auto c = client();
    const Credentials creds = signIn(*c);
    // The token carries characters that only survive a form body when escaped.
    ASSERT_TRUE(contains(creds.rnrSe, "+") && contains(creds.rnrSe, "/")) << creds.rnrSe;

    struct Case {
        const char *name;
        std::string auth;
        std::optional<std::string> rnrSe;
        const char *ok;
    };
    // Sent unescaped, the token's '+' decodes to a space, so it no longer matches even though it
    // is the right one. Each of the other failing cases has one thing wrong as well.
    const Case cases[] = {
        {"escaped token", creds.auth, escape(creds.rnrSe), "true"},
        {"unescaped token", creds.auth, creds.rnrSe, "false"},
        {"someone else's token", creds.auth, escape("AAAA+/BB="), "false"},
        {"no token", creds.auth, std::nullopt, "false"},
        {"stale login", creds.auth + "x", escape(creds.rnrSe), "false"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string body = "outgoingNumber=%2B12125551212&forwardingNumber=13105559999&subscriberNumber=undefined"
                           "&phoneType=&remember=0";
        if (k.rnrSe)
            body += "&_rnr_se=" + *k.rnrSe;
        const Reply r = c->post("/voice/call/connect/", body, {authorization(k.auth)});
        // A refusal here is told by the "ok" field and not by the status, even for a bad login,
        // where other endpoints answer 401.
        EXPECT_EQ(r.status, 200);
        // This answer is scanned without spaces around the colon and up to a comma; the cancel
        // answer further down has spaces and ends at a brace. The scan keys must follow each
        // layout exactly.
        EXPECT_EQ(scan(r.body, "\"ok\":", ','), k.ok) << r.body;
    }

    QJsonArray callbacks = controlGet("/_control/callbacks").value("callbacks").toArray();
    // One of the five attempts had the right token, and the refused ones must leave no record.
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(callbacks[0].toObject().value("target").toString(), "+12125551212");
    EXPECT_EQ(callbacks[0].toObject().value("forwardingNumber").toString(), "13105559999");
    EXPECT_EQ(callbacks[0].toObject().value("phoneType").toString(), "");
    EXPECT_EQ(callbacks[0].toObject().value("state").toString(), "pending");

    // Ends with the bare token key, so that each request below can append its own value.
    const std::string cancel = "outgoingNumber=undefined&forwardingNumber=undefined&cancelType=C2C&_rnr_se=";
    const Reply refused = c->post("/voice/call/cancel/", cancel + "wrong", {authorization(creds.auth)});
    EXPECT_EQ(scan(refused.body, "\"ok\" : ", '}'), "false");
    callbacks = controlGet("/_control/callbacks").value("callbacks").toArray();
    // A refused cancel must leave the callback as it was.
    EXPECT_EQ(callbacks[0].toObject().value("state").toString(), "pending");

    const Reply cancelled = c->post("/voice/call/cancel/", cancel + escape(creds.rnrSe), {authorization(creds.auth)});
    EXPECT_EQ(scan(cancelled.body, "\"ok\" : ", '}'), "true") << cancelled.body;
    callbacks = controlGet("/_control/callbacks").value("callbacks").toArray();
    EXPECT_EQ(callbacks[0].toObject().value("state").toString(), "cancelled");
}

TEST_F(GvServiceTest, AnswersCarryWhatTheClientScansFor)
{
    auto c = client();
    const Credentials creds = signIn(*c);
    struct Case {
        const char *name;
        std::string path;
        bool post; // POSTs carry the gvx body
        std::vector<std::string> markers;
    };
    const Case cases[] = {
        {"unread", "/voice/request/unread", false, {"\"r\":\"" + creds.rnrSe + "\""}},
        {"billing",
         kBilling,
         false,
         {kOwnNumber, "<span style=\"color: #17A245; font-size: 16px; font-weight: bold;\">$4.20</span>"}},
        {"sms inbox",
         "/voice/inbox/recent/sms",
         false,
         {"Go to contact\" href=\"javascript://\">Ann O&#39;Neil<", "gc-quickcall-ac\" value=\"+12125551212\""}},
        {"voicemail", "/voice/m/x?m=list&l=voicemail&o=0&lm=10", true, {"\"messageText\":\"call me\""}},
        {"sms send", "/voice/m/x?m=sms&n=%2B13105550123&txt=Hi%20%26%20bye%20%C3%BC", true, {"\"send_sms_response\":0,"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<std::string> headers{authorization(creds.auth), kUserAgent};
        const Reply r = k.post ? c->post(k.path, gvxBody(creds.gvx), headers) : c->get(k.path, headers);
        EXPECT_EQ(r.status, 200);
        for (const std::string &marker : k.markers)
            EXPECT_TRUE(contains(r.body, marker)) << marker << "\n" << r.body;
        // The same request without the login header. The client still holds its gvx cookie and
        // POSTs still send the gvx body, so this shows that gvx alone doesn't grant access.
        const Reply anonymous = k.post ? c->post(k.path, gvxBody(creds.gvx), {kUserAgent}) : c->get(k.path);
        EXPECT_EQ(anonymous.status, 401);
    }

    // A recipient that is not a number is reported by a response code of 1 inside the body, where
    // a successful send has 0.
    const Reply bad = c->post("/voice/m/x?m=sms&n=nobody&txt=x", gvxBody(creds.gvx), {authorization(creds.auth)});
    EXPECT_EQ(scan(bad.body, "\"send_sms_response\":", ','), "1");
    const QJsonArray sms = controlGet("/_control/sms").value("sms").toArray();
    // Neither the anonymous attempt nor the invalid recipient may be recorded as sent.
    ASSERT_EQ(sms.size(), 1);
    EXPECT_EQ(sms[0].toObject().value("recipient").toString(), "+13105550123");
    EXPECT_EQ(sms[0].toObject().value("text").toString(), QString::fromUtf8("Hi & bye \xc3\xbc"));
}

TEST_F(GvServiceTest, FaultsShapeTheNextAnswerOnly)
{
    auto setup = client();
    const Credentials creds = signIn(*setup);
    enum class Probe { Billing, Call };
    // kind must equal the name that the request log reports for the fault, because the loop
    // compares the two. fault is the rule posted to the service, and check judges the one answer
    // it affects.
    struct Case {
        const char *kind;
        std::string fault;
        Probe probe;
        long timeoutMs;
        std::function<void(const Reply &)> check;
    };
    const std::string billing = "\"endpoint\":\"" + kBilling + "\"";
    const std::string callSelector = "\"endpoint\":\"/voice/m/x?m=call\"";
    // The second case names the endpoint without a query and must still catch an m=call request;
    // the other call cases use the narrower selector that includes "?m=call".
    const Case cases[] = {
        {"status", "{" + billing + ",\"kind\":\"status\",\"status\":503}", Probe::Billing, 20000,
         [](const Reply &r) { EXPECT_EQ(r.status, 503); }},
        {"status", "{\"endpoint\":\"/voice/m/x\",\"kind\":\"status\",\"status\":500}", Probe::Call, 20000,
         [](const Reply &r) { EXPECT_EQ(r.status, 500); }},
        {"missing-keys", "{" + callSelector + ",\"kind\":\"missing-keys\"}", Probe::Call, 20000,
         [](const Reply &r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_FALSE(contains(r.body, "\"access_number\":\"")) << r.body;
             EXPECT_FALSE(contains(r.body, "\"formatted_balance\":\"")) << r.body;
         }},
        {"non-utf8", "{" + callSelector + ",\"kind\":\"non-utf8\"}", Probe::Call, 20000,
         [](const Reply &r) {
             EXPECT_EQ(r.status, 200);
             // The bytes FF and FE can't occur in valid UTF-8, so a reader that insists on UTF-8
             // has to fail on this value.
             EXPECT_TRUE(contains(r.body, "\"access_number\":\"\xff\xfe")) << r.body;
         }},
        {"garbage", "{" + billing + ",\"kind\":\"garbage\"}", Probe::Billing, 20000,
         [](const Reply &r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_FALSE(contains(r.body, "<b class=\"ms3\">"));
         }},
        {"redirect", "{" + billing + ",\"kind\":\"redirect\"}", Probe::Billing, 20000,
         [](const Reply &r) {
             // Client doesn't turn on redirect following, so the 302 itself reaches the test.
             EXPECT_EQ(r.status, 302);
             EXPECT_EQ(r.headers.count("location") ? r.headers.at("location") : "", "/accounts/ServiceLogin");
         }},
        {"drop", "{" + billing + ",\"kind\":\"drop\"}", Probe::Billing, 20000,
         [](const Reply &r) { EXPECT_EQ(r.code, CURLE_GOT_NOTHING); }},
        {"truncate", "{" + billing + ",\"kind\":\"truncate\"}", Probe::Billing, 20000,
         [](const Reply &r) { EXPECT_EQ(r.code, CURLE_PARTIAL_FILE); }},
        {"slow", "{" + billing + ",\"kind\":\"slow\",\"delayMs\":60000}", Probe::Billing, 1500,
         [](const Reply &r) { EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT); }},
    };
    auto probe = [&](Client &c, Probe p) {
        return p == Probe::Call ? call(c, creds, "12125551212")
                                : c.get(kBilling, {authorization(creds.auth), kUserAgent});
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        ASSERT_TRUE(controlPost("/_control/fault", k.fault).value("ok").toBool());
        {
            // A fresh client in its own scope closes its connection before the log is read, so a
            // dropped or timed-out connection can't affect the normal request after it.
            auto c = client(k.timeoutMs);
            k.check(probe(*c, k.probe));
        }
        const QJsonArray log = controlGet("/_control/requests").value("requests").toArray();
        ASSERT_FALSE(log.isEmpty());
        // Control requests are not logged, so the last entry is the probe that was just sent.
        EXPECT_EQ(log.last().toObject().value("fault").toString().toStdString(), k.kind);

        // The fault was good for one request; the next one (even during a slow answer) is normal.
        auto next = client();
        const Reply normal = probe(*next, k.probe);
        EXPECT_EQ(normal.status, 200);
        EXPECT_TRUE(contains(normal.body, k.probe == Probe::Call ? "\"access_number\":\"16465550100\"" : kOwnNumber));
        // Clears the log and ends a pause that is still running before the next case. Logins must
        // survive it, since creds is fetched once ahead of the loop.
        controlPost("/_control/reset", "{}");
    }

    // In turn: an unknown endpoint, an unknown kind, a count of zero and text that isn't JSON.
    for (const char *bad : {"{\"endpoint\":\"/voice/nowhere\",\"kind\":\"drop\"}",
                            "{\"endpoint\":\"/voice/b/0/m/billing\",\"kind\":\"explode\"}",
                            "{\"endpoint\":\"/voice/b/0/m/billing\",\"kind\":\"drop\",\"count\":0}", "not json"}) {
        SCOPED_TRACE(bad);
        const Reply r = control_->post("/_control/fault", bad);
        EXPECT_EQ(r.status, 400);
    }
    // A refused rule must not be kept, or it would strike a later request.
    EXPECT_TRUE(controlGet("/_control/faults").value("faults").toArray().isEmpty());
}

TEST_F(GvServiceTest, SlowAnswerDoesNotHoldUpOtherConnections)
{
    auto setup = client();
    const Credentials creds = signIn(*setup);
    controlPost("/_control/fault", "{\"endpoint\":\"/voice/request/unread\",\"kind\":\"slow\",\"delayMs\":60000}");

    // Atomic because it is read while the other thread may be writing it. slow itself is a plain
    // object and is read only after the join.
    std::atomic<bool> slowDone{false};
    Reply slow;
    std::thread waiter([&] {
        // The thread builds its own client, since a libcurl handle must not be used by two threads
        // at once. Its 120-second limit exceeds the 60-second delay, so the client can't end the
        // wait by itself.
        Client c(url_, caFile(), 120000);
        slow = c.get("/voice/request/unread", {authorization(creds.auth)});
        slowDone = true;
    });
    // Wait until the slow request has arrived (requests are logged on arrival).
    bool arrived = false;
    // Allows 400 rounds with a 25 ms pause, 10 seconds plus the time of the requests. Going on
    // without this wait could let the other request overtake the slow one and prove nothing.
    for (int i = 0; i < 400 && !arrived; ++i) {
        for (const auto &r : controlGet("/_control/requests").value("requests").toArray())
            arrived = arrived || r.toObject().value("fault").toString() == "slow";
        if (!arrived)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(arrived);

    auto other = client();
    const Reply meanwhile = other->get(kBilling, {authorization(creds.auth)});
    EXPECT_EQ(meanwhile.status, 200);
    EXPECT_FALSE(slowDone.load()) << "the slow answer must still be pending while another connection is served";

    controlPost("/_control/reset", "{}"); // cuts the pause short
    // After the join the thread has finished writing slow, so it can be read without a lock.
    waiter.join();
    EXPECT_EQ(slow.code, CURLE_OK);
    EXPECT_EQ(slow.status, 200);
}

TEST_F(GvServiceTest, ClientsTrustOnlyTheTestCa)
{
    const fs::path otherState = dir_ / "other-state";
    {
        // A second service instance makes a CA of its own.
        ServiceProcess other;
        // It gets its own state directory, because sharing one would make it reuse the first CA.
        // The ca.pem file stays on disk after the process has stopped.
        ASSERT_FALSE(other.start(otherState, dir_ / "other-ready", std::nullopt).empty());
        EXPECT_EQ(other.stop(), 0);
    }
    // The text after the last colon, which is the port because the URL has no path behind it.
    const std::string port = url_.substr(url_.rfind(':') + 1);
    struct Case {
        const char *name;
        std::string host;
        fs::path ca;
        CURLcode code;
    };
    const Case cases[] = {
        {"address with the test CA", "127.0.0.1", caFile(), CURLE_OK},
        {"localhost with the test CA", "localhost", caFile(), CURLE_OK},
        {"another instance's CA", "127.0.0.1", otherState / "ca.pem", CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c("https://" + k.host + ":" + port, k.ca);
        // Pins localhost to the IPv4 loopback address that the service's URL names, in case the
        // system would resolve it to IPv6. The case with a numeric host is not affected.
        c.resolveTo("localhost:" + port, "127.0.0.1");
        const Reply r = c.get("/voice/request/unread");
        EXPECT_EQ(r.code, k.code) << curl_easy_strerror(r.code);
        // A 401 proves that TLS worked and the request reached the service, which merely missed a
        // login. After a failed certificate check no HTTP answer exists, so the status is 0.
        EXPECT_EQ(r.status, k.code == CURLE_OK ? 401 : 0);
    }
}

TEST_F(GvServiceTest, RestartReusesTheCaAndFallsBackToTheDemoAccount)
{
    const std::string ca = readFile(caFile());
    ASSERT_TRUE(contains(ca, "BEGIN CERTIFICATE"));
    for (const char *key : {"ca.key", "server.key"}) {
        struct stat st {};
        ASSERT_EQ(stat((stateDir() / key).c_str(), &st), 0) << key;
        // The mask keeps the nine permission bits; 0600 means that the owner alone can read or
        // write the private keys.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }

    EXPECT_EQ(stopService(), 0);
    ASSERT_TRUE(startService(std::nullopt));
    // The whole file is compared, so a new CA would be noticed even if it had the same names in
    // it.
    EXPECT_EQ(readFile(caFile()), ca);

    auto c = client();
    const Reply demo = c->post("/accounts/ClientLogin", "Email=demo&Passwd=s3cret&service=grandcentral&source=Tidekit");
    EXPECT_EQ(demo.status, 200);
    EXPECT_TRUE(contains(demo.body, "\nAuth="));
    // The first run's account is gone, which shows that accounts follow the configuration and are
    // not kept in the state directory.
    EXPECT_EQ(c->post("/accounts/ClientLogin", kLogin).status, 403);
}

TEST_F(GvServiceTest, RefusesBadConfigurations)
{
    // In turn: broken JSON, no accounts, an account without a password, and an access number that
    // isn't a number.
    const char *configs[] = {
        "{not json",
        "{\"accounts\": []}",
        "{\"accounts\": [{\"email\": \"a@b.c\", \"gvNumber\": \"16465550000\"}]}",
        ("{\"accounts\": [{\"email\": \"a@b.c\", \"password\": \"x\", \"gvNumber\": \"16465550000\","
         " \"accessNumbers\": {\"12125551212\": \"call me\"}}]}"),
    };
    for (const char *config : configs) {
        SCOPED_TRACE(config);
        writeFile(dir_ / "bad.json", config);
        ServiceProcess bad;
        // Status 2 has to come from the service itself: run() gives -1 if it hangs or is killed,
        // and 127 if it could not be executed.
        EXPECT_EQ(bad.run({GV_SERVICE_PATH, "--state-dir", (dir_ / "bad-state").string(), "--config",
                           (dir_ / "bad.json").string(), "--ready-file", (dir_ / "bad-ready").string()}),
                  2);
        // A ready file would announce a service that does not exist, so the refusal has to come
        // before it is written.
        EXPECT_FALSE(fs::exists(dir_ / "bad-ready"));
    }
}

} // namespace
