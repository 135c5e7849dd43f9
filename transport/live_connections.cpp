/*
 * Tracks each threaded connection by a Pass registered under the mutex. enter refuses new passes
 * once stop has begun, and a Pass's destructor removes it and wakes stop when the set empties.
 * stop shuts down every socket still registered, then waits until all passes are gone.
 */
#include "transport/live_connections.h"

#include <sys/socket.h>

namespace transport {

LiveConnections::Pass::Pass(std::shared_ptr<LiveConnections> owner, int socket)
    : owner_(std::move(owner)), socket_(socket)
{
}

LiveConnections::Pass::~Pass()
{
    owner_->leave(this);
}

void LiveConnections::Pass::withdraw()
{
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    // Cleared under the same mutex that stop holds, so stop never shuts down a number the
    // connection is about to close.
    socket_ = -1;
}

std::shared_ptr<LiveConnections> LiveConnections::make()
{
    return std::shared_ptr<LiveConnections>(new LiveConnections());
}

std::shared_ptr<LiveConnections::Pass> LiveConnections::enter(int socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return nullptr;
    auto pass = std::make_shared<Pass>(shared_from_this(), socket);
    passes_.insert(pass.get());
    return pass;
}

void LiveConnections::stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    for (Pass* pass : passes_) {
        // Shutting down, unlike closing, leaves the descriptor to its owner
        // and wakes every thread that waits on it.
        if (pass->socket_ >= 0)
            ::shutdown(pass->socket_, SHUT_RDWR);
    }
    all_gone_.wait(lock, [this] { return passes_.empty(); });
}

void LiveConnections::leave(Pass* pass)
{
    std::lock_guard<std::mutex> lock(mutex_);
    passes_.erase(pass);
    if (passes_.empty())
        all_gone_.notify_all();
}

}  // namespace transport
