#pragma once
// The processes below a given one, found through /proc, and their stop: every
// one of them is asked to end (SIGINT) at the same moment, all are given one
// grace period together, and the survivors are killed. A process is known by
// its id and its start time, and signalled through a pidfd opened before its
// start time is checked, so an id taken over by a new process in between is
// never signalled (see runtime/pidfd.h).

#include <chrono>
#include <cstdint>
#include <vector>

#include <sys/types.h>

namespace runtime {

class ProcessTree {
public:
    struct Entry {
        pid_t pid = 0;
        pid_t parent = 0;
        pid_t group = 0;          // process group id
        uint64_t start_time = 0;  // clock ticks after boot
        char state = '?';         // 'Z' for a zombie
    };

    // Every process of the system that can be read now.
    static std::vector<Entry> snapshot();
    // The process pid as it is now; false when it is gone.
    static bool find(pid_t pid, Entry* out);
    // The living (not zombie) processes below root, root itself left out.
    static std::vector<Entry> below(pid_t root);
    // True while the process of entry (same id, same start time) lives.
    static bool alive(const Entry& entry);

    // Ends every process below root: SIGINT to all, one wait of at most grace
    // (cut short once all have gone), then SIGKILL to what is left and to any
    // process started in the meantime, until nothing is left below root or
    // `limit` has passed. Returns the number of processes it asked to end.
    // Meant for a child subreaper's own tree: processes whose parents end are
    // handed to root and so are still found.
    static std::size_t stop_below(pid_t root, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds limit);

    // Kills root and every process below it at once, for a root that is not
    // ours to ask: the tree is frozen (SIGSTOP) until no new process appears,
    // then every frozen process is killed.
    static void kill_tree(pid_t root);

    // Reaps the ended children of this process except `keep` (a child some
    // other code waits for).
    static void reap_children(pid_t keep);
};

}  // namespace runtime
