#pragma once
// TLS sessions of outgoing connections, kept per peer, so that the next
// connection to the same peer resumes its session instead of making a full
// handshake. Shared by every thread of the process.

#include <cstddef>
#include <string>

#include <openssl/ssl.h>

namespace transport {

class TlsSessionCache {
public:
    // The key of a peer: its host and port and the certificates trusted for
    // it, so that a session made under one trust is never offered under
    // another.
    static std::string key(const std::string& host, const std::string& port, const std::string& ca);
    // Offers the session kept for key to ssl before its handshake; nothing
    // when none is kept.
    static void resume(const std::string& key, SSL* ssl);
    // Keeps the session of ssl for key when it can be resumed.
    static void keep(const std::string& key, SSL* ssl);
    // Drops the session kept for key: the next connection to that peer makes
    // a full handshake.
    static void forget(const std::string& key);

    // Sessions kept at most; beyond that the oldest keys make room.
    static constexpr std::size_t capacity = 256;
};

}  // namespace transport
