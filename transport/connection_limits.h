#pragma once
// The caps on concurrent connections of one listener: at most so many from
// one client address and so many in all. A connection is counted from its
// admission until its Slot is destroyed (with its session); one that would
// exceed either cap is not admitted, so a flood from one address cannot take
// the listener from everyone else. A connection whose peer has shown who it
// is (a signed-in browser, a console with the right passphrase) leaves its
// address's count, so that many people behind one address are not held to
// the cap meant for strangers; it still counts in all.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace transport {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    static constexpr const char* per_address_key = "general.max_connections_per_address";
    static constexpr std::size_t default_per_address = 64;
    static constexpr const char* total_key = "general.max_connections";
    // The cap in all when none is set: a held connection costs some 40 KiB
    // (TLS state, buffers, socket), so a full crowd stays within a few
    // hundred MB. 0 set leaves only the descriptor limit.
    static constexpr std::size_t default_total = 8192;

    // One admitted connection; gives its place back when destroyed. It keeps
    // the limits alive, so it may outlive the listener.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionLimits> limits, std::string address);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // The peer has shown who it is: the connection leaves its address's
        // count (once; later calls do nothing). Safe from any thread.
        void signed_in();

    private:
        std::shared_ptr<ConnectionLimits> limits_;
        std::string address_;
        bool counted_by_address_ = true;
    };

    // 0 for either means no cap of that kind.
    static std::shared_ptr<ConnectionLimits> make(std::size_t per_address, std::size_t total);

    // The cap a refused connection would have gone over.
    enum class Cap { per_address, in_all };

    // A slot for a new connection from address, or null when it would go
    // over a cap (why in reason, which one in cap).
    std::unique_ptr<Slot> admit(const std::string& address, std::string& reason, Cap& cap);

    std::size_t total() const;
    // The most connections held at once since the last call (at least
    // those held now).
    std::size_t take_peak();
    std::size_t from(const std::string& address) const;

private:
    ConnectionLimits(std::size_t per_address, std::size_t total);
    void release(const std::string& address, bool by_address);
    void leave_address(const std::string& address);

    const std::size_t per_address_;
    const std::size_t total_cap_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::size_t peak_ = 0;
    std::map<std::string, std::size_t> by_address_;
};

}  // namespace transport
