/*
 * Reads each process's state, parent, group and start time from /proc/PID/stat and links processes
 * by parent. below() walks a fresh snapshot from a root, and stop_below() and kill_tree() call it
 * repeatedly because the tree changes while it is being signalled. Every signal goes through
 * signal_if_alive, which opens a pidfd before it compares the start time.
 */
#include "runtime/process_tree.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/dir_listing.h"
#include "runtime/pidfd.h"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Reads /proc/PID/stat; false when the process is gone or the text is odd.
bool read_entry(pid_t pid, ProcessTree::Entry* out)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text))
        return false;
    // The command name is in parentheses and may hold blanks and ')'.
    const std::size_t close = text.rfind(')');
    // rfind takes the last ')', so a name that holds ')' leaves only the numeric fields after it;
    // a line without one is refused.
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    ProcessTree::Entry e;
    e.pid = pid;
    // After the name: state (3), parent (4), process group (5), ... start
    // time (22).
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3)
            e.state = field.empty() ? '?' : field[0];
        else if (index == 4)
            e.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
        else if (index == 5)
            e.group = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
        else if (index == 22)
            e.start_time = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The stream fails only when fewer than twenty fields follow the name, so a cut-short line is
    // refused instead of leaving start_time 0.
    if (!fields)
        return false;
    *out = e;
    return true;
}

// Same id and same start time: an id reused by a process with a new start time counts as a
// different process.
bool contains(const std::vector<ProcessTree::Entry>& list, const ProcessTree::Entry& e)
{
    return std::any_of(list.begin(), list.end(), [&](const ProcessTree::Entry& x) {
        return x.pid == e.pid && x.start_time == e.start_time;
    });
}

void signal_if_alive(const ProcessTree::Entry& e, int sig)
{
    // The pidfd names one process for good: when the process it names still
    // has the start time that was found, the signal can reach no other.
    const Pidfd process(e.pid);
    // An open pidfd still needs the start-time check, because a new process may have taken the id
    // before the pidfd was opened. An invalid pidfd on a system that has them means the process is
    // gone, so nothing is sent.
    if (process.valid()) {
        if (ProcessTree::alive(e))
            process.send_signal(sig);
    } else if (!Pidfd::supported() && ProcessTree::alive(e)) {
        // No pidfds here: a short window remains between check and kill.
        ::kill(e.pid, sig);
    }
}

}  // namespace

bool ProcessTree::find(pid_t pid, Entry* out)
{
    return read_entry(pid, out);
}

std::vector<ProcessTree::Entry> ProcessTree::snapshot()
{
    std::vector<Entry> all;
    const DirListing dir(::opendir("/proc"));
    if (!dir)
        return all;
    while (const dirent* d = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        // Skips the non-numeric entries of /proc such as "self" and names like "12x"; a process
        // that ends before its stat is read is left out.
        if (pid <= 0 || *end != '\0')
            continue;
        Entry e;
        if (read_entry(static_cast<pid_t>(pid), &e))
            all.push_back(e);
    }
    return all;
}

std::vector<ProcessTree::Entry> ProcessTree::below(pid_t root)
{
    std::multimap<pid_t, Entry> by_parent;
    for (const Entry& e : snapshot())
        by_parent.emplace(e.parent, e);
    std::vector<Entry> found;
    std::vector<pid_t> open{root};
    while (!open.empty()) {
        const pid_t parent = open.back();
        open.pop_back();
        const auto range = by_parent.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            // A zombie is neither returned nor pushed, so nothing is searched under it.
            if (it->second.state == 'Z')
                continue;
            found.push_back(it->second);
            open.push_back(it->second.pid);
        }
    }
    return found;
}

bool ProcessTree::alive(const Entry& entry)
{
    Entry now;
    return read_entry(entry.pid, &now) && now.start_time == entry.start_time && now.state != 'Z';
}

std::size_t ProcessTree::stop_below(pid_t root, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds limit)
{
    const auto started = Clock::now();
    const std::vector<Entry> asked = below(root);
    for (const Entry& e : asked)
        signal_if_alive(e, SIGINT);

    // Both deadlines count from the start, so limit includes grace: with grace 2000 ms and limit
    // 5000 ms, SIGKILL rounds run for at most about 3000 ms after the grace.
    const auto grace_end = started + grace;
    while (Clock::now() < grace_end && !below(root).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto give_up = started + limit;
    for (;;) {
        const std::vector<Entry> left = below(root);
        if (left.empty() || Clock::now() >= give_up)
            break;
        for (const Entry& e : left)
            signal_if_alive(e, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Counts only the first round; processes found later are killed but not counted.
    return asked.size();
}

void ProcessTree::kill_tree(pid_t root)
{
    Entry top;
    if (!read_entry(root, &top))
        return;
    // The root is stopped first so that it cannot start children while its tree is being
    // collected.
    signal_if_alive(top, SIGSTOP);
    std::vector<Entry> frozen;
    // Bounded: a tree that keeps growing faster than it can be frozen is
    // killed as far as it was found.
    for (int round = 0; round < 100; ++round) {
        bool grew = false;
        for (const Entry& e : below(root)) {
            // Already stopped in an earlier round; only new processes set grew, so the loop ends
            // once a whole pass finds none.
            if (contains(frozen, e))
                continue;
            signal_if_alive(e, SIGSTOP);
            frozen.push_back(e);
            grew = true;
        }
        if (!grew)
            break;
    }
    signal_if_alive(top, SIGKILL);
    for (const Entry& e : frozen)
        signal_if_alive(e, SIGKILL);
}

void ProcessTree::reap_children(pid_t keep)
{
    const pid_t self = ::getpid();
    for (const Entry& e : snapshot()) {
        // Only zombies whose parent is this process can be reaped here; skipping keep leaves its
        // exit status for the code that waits on it.
        if (e.parent != self || e.state != 'Z' || e.pid == keep)
            continue;
        int status;
        while (::waitpid(e.pid, &status, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace runtime
