#pragma once
// What every agent connection works with, made once by main from the
// objects it registered: the repository of tasks and the Pusher that
// reports them to the consoles. Each connection keeps a copy; the objects
// are main's and outlive every connection.

namespace runtime { class Config; }

namespace agent {

class Pusher;
class Repo;

struct Services {
    Repo& repo;
    Pusher& pusher;

    // The objects registered as "Repo" and "Pusher" (std::out_of_range when
    // one is missing).
    static Services registered(const runtime::Config& config);
};

}  // namespace agent
