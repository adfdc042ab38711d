#include "http/CaStore.h"

#include <QByteArray>
#include <QFile>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace rv::http {
namespace {

// One file as it was when its store was read: a rewrite or a replacement changes one of these.
struct FileState {
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool present = false;

    static FileState of(const QByteArray &path)
    {
        FileState s;
        s.path = path;
        struct stat st;
        if (!path.isEmpty() && ::stat(path.constData(), &st) == 0) {
            s.present = true;
            s.device = st.st_dev;
            s.inode = st.st_ino;
            s.size = st.st_size;
            s.modified = st.st_mtim;
            s.changed = st.st_ctim;
        }
        return s;
    }
    bool operator==(const FileState &o) const
    {
        return path == o.path && present == o.present && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

class SharedStore {
public:
    // The store for this file, up-referenced for the caller; null when it cannot be read.
    X509_STORE *get(const QByteArray &file)
    {
        const FileState now = FileState::of(file);
        std::lock_guard guard(lock_);
        Entry &entry = entries_[file];
        if (!entry.store || !(now == entry.state)) {
            X509_STORE *fresh = load(file);
            if (entry.store)
                X509_STORE_free(entry.store);
            entry.store = fresh;
            entry.state = now;
        }
        if (entry.store && X509_STORE_up_ref(entry.store) != 1)
            return nullptr;
        return entry.store;
    }

private:
    static X509_STORE *load(const QByteArray &file)
    {
        X509_STORE *store = X509_STORE_new();
        if (!store)
            return nullptr;
        bool loaded = false;
        if (!file.isEmpty()) {
            loaded = X509_STORE_load_file(store, file.constData()) == 1;
        } else {
            // What libcurl would have read for a handle without CA options.
            const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
            if (info && info->cainfo)
                loaded = X509_STORE_load_file(store, info->cainfo) == 1 || loaded;
            if (info && info->capath)
                loaded = X509_STORE_load_path(store, info->capath) == 1 || loaded;
        }
        if (!loaded) {
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    struct Entry {
        X509_STORE *store = nullptr; // kept for the life of the process
        FileState state;
    };
    std::mutex lock_;
    std::map<QByteArray, Entry> entries_; // by path: a process uses one or two

};

SharedStore &sharedStore()
{
    static SharedStore *store = new SharedStore; // never destroyed: late connections may use it
    return *store;
}

// Runs as curl sets up each new TLS connection, after its own (now empty) CA setup.
CURLcode installStore(CURL *, void *sslContext, void *file)
{
    X509_STORE *store = sharedStore().get(*static_cast<const QByteArray *>(file));
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX *>(sslContext), store); // takes our reference
    return CURLE_OK;
}

} // namespace

bool useSharedCaStore(CURL *easy, const QString &caFile)
{
    // The path lives as long as the process: handles are many, distinct paths few.
    static std::mutex pathsLock;
    static auto *paths = new std::vector<std::unique_ptr<QByteArray>>;
    const QByteArray wanted = QFile::encodeName(caFile);
    const QByteArray *path = nullptr;
    {
        std::lock_guard guard(pathsLock);
        for (const auto &p : *paths)
            if (*p == wanted)
                path = p.get();
        if (!path) {
            paths->push_back(std::make_unique<QByteArray>(wanted));
            path = paths->back().get();
        }
    }
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &installStore) != CURLE_OK)
        return false;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<QByteArray *>(path));
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    return true;
}

} // namespace rv::http
