#pragma once
// The connections of one listener that are on threads of their own. When the
// listener stops, it cuts every one of them (shuts its socket down both ways,
// so that a handshake, read or write waiting on it returns at once) and waits
// until each has let go of what the listener owns: its TLS context, the event
// loop its sockets belong to, its settings.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace transport {

class LiveConnections : public std::enable_shared_from_this<LiveConnections> {
public:
    // One connection's place, from its admission until the connection has
    // let go of everything; the last owner of the pass is the last thing of
    // the connection to go. The pass keeps the list alive, so it may be
    // given back after the listener has gone.
    class Pass {
    public:
        Pass(std::shared_ptr<LiveConnections> owner, int socket);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // Called before the connection closes its socket: the descriptor
        // number may belong to another socket from then on, so no stop cuts
        // it any longer.
        void withdraw();

    private:
        friend class LiveConnections;
        std::shared_ptr<LiveConnections> owner_;
        int socket_;
    };

    static std::shared_ptr<LiveConnections> make();

    // A pass for a connection on the connected socket, or null once the stop
    // has begun (the connection is then closed instead of served).
    std::shared_ptr<Pass> enter(int socket);

    // Takes no connection from now on, cuts every live one and waits until
    // every pass is gone. Safe to call again.
    void stop();

private:
    LiveConnections() = default;
    void leave(Pass* pass);

    std::mutex mutex_;
    std::condition_variable all_gone_;
    bool stopping_ = false;
    std::set<Pass*> passes_;
};

}  // namespace transport
