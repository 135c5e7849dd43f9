/*
 * Keeps resumable TLS sessions in one process-wide store guarded by a mutex. A map from peer key
 * to a shared session pairs with a deque of keys in insertion order, and the deque decides which
 * key goes first when the store is full. Every key in the map appears once in the deque, and keep
 * and forget change both together.
 */
#include "transport/tls_session_cache.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace transport {

namespace {

using SessionPtr = std::shared_ptr<SSL_SESSION>;

struct Store {
    std::mutex lock;
    std::map<std::string, SessionPtr> sessions;
    std::deque<std::string> order;   // keys, oldest first
};

Store& store()
{
    static Store s;
    return s;
}

}  // namespace

std::string TlsSessionCache::key(const std::string& host, const std::string& port, const std::string& ca)
{
    // Newlines separate the parts, so host "a" with port "bc" gives a different key from host "ab"
    // with port "c".
    return host + '\n' + port + '\n' + ca;
}

void TlsSessionCache::resume(const std::string& key, SSL* ssl)
{
    SessionPtr session;
    {
        Store& s = store();
        std::lock_guard<std::mutex> guard(s.lock);
        const auto found = s.sessions.find(key);
        if (found == s.sessions.end())
            return;
        session = found->second;
    }
    // The call runs outside the lock; the local shared pointer keeps the session alive even if
    // keep or forget replaces it meanwhile.
    SSL_set_session(ssl, session.get());   // takes its own reference
}

void TlsSessionCache::keep(const std::string& key, SSL* ssl)
{
    SSL_SESSION* raw = SSL_get1_session(ssl);
    if (!raw)
        return;
    SessionPtr session(raw, SSL_SESSION_free);
    if (!SSL_SESSION_is_resumable(raw))
        return;
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    auto found = s.sessions.find(key);
    if (found != s.sessions.end()) {
        // Replacing a session keeps its key's place in order, so eviction follows first insertion,
        // not last use.
        found->second = std::move(session);
        return;
    }
    // With capacity 256 and 256 sessions kept, a new key evicts the oldest one before it is
    // inserted.
    while (s.sessions.size() >= capacity && !s.order.empty()) {
        s.sessions.erase(s.order.front());
        s.order.pop_front();
    }
    s.sessions.emplace(key, std::move(session));
    s.order.push_back(key);
}

void TlsSessionCache::forget(const std::string& key)
{
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.sessions.erase(key) != 0)
        s.order.erase(std::find(s.order.begin(), s.order.end(), key));
}

}  // namespace transport
