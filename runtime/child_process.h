#pragma once
// The owner of one child process: `/bin/sh -c COMMAND` started with
// posix_spawn in a process group of its own (its process id is the group id),
// with its standard output and standard error on a descriptor the caller
// gives, standard input from /dev/null, every other descriptor closed, the
// signal mask empty and every signal at its default action.
//
// The owner reaps the child. An owner that goes while its child still runs
// (the child was abandoned: its reader gave up, its thread failed) ends the
// child's whole group first: SIGTERM, a grace period, then SIGKILL; an owner
// can instead release the child on purpose and leave it running. A child that
// has ended by itself and been reaped is no longer ours: what it left running
// in its group is left alone (its group id may belong to someone else by then).

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "runtime/child_wait.h"

namespace runtime {

class ChildProcess {
public:
    // How long an abandoned child's group gets between SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds default_grace{2000};

    struct Options {
        // When not empty, the child's current folder.
        std::string work_dir;
        // NAME=VALUE entries that replace or add to this process's environment.
        std::vector<std::string> environment;
        // Where the child's standard output and standard error go.
        int output_fd = -1;
        // The child is killed (SIGKILL) when the thread that started it ends
        // or this whole process dies, even by SIGKILL, so that it never runs
        // on without its owner (PR_SET_PDEATHSIG). The starting thread must
        // live as long as the child (a Runner's thread does).
        bool dies_with_owner = false;
    };

    // No child.
    ChildProcess() = default;
    // Starts the child; throws std::system_error (its text names what failed)
    // when it cannot be started.
    ChildProcess(const std::string& command, const Options& options);
    // Ends the group of a child still running (unless released), then reaps it.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's process id (also its group id); 0 when there is none.
    pid_t pid() const { return pid_; }
    // A descriptor that polls readable once the child has ended (a pidfd);
    // -1 when the system has none.
    int exit_fd() const { return wait_.fd(); }
    // Waits for the child's end together with other descriptors (see
    // runtime/child_wait.h); the child stays unreaped until reap().
    const ChildWait& waiter() const { return wait_; }

    // Reaps the child when it has ended (block: waits for that); true once
    // it has been reaped. A wait that fails counts as an end without status.
    bool reap(bool block);
    bool reaped() const { return reaped_; }
    // The exit code once reaped: the child's exit status, 128 + n for a
    // child killed by signal n, 1 when no status could be had.
    int exit_code() const;

    // SIGTERM to the group, at most grace for the child to end, SIGKILL to
    // what is left of the group, then reaps the child. Nothing when the child
    // has already been reaped.
    void end_group(std::chrono::milliseconds grace = default_grace);

    // Gives the child up: it is neither ended nor reaped by this object.
    pid_t release();

private:
    // The start of a child that dies with its owner: fork and exec, with
    // only async-signal-safe calls in between.
    void start_dying_with_owner(char* const* argv, char* const* envp, const Options& options);

    pid_t pid_ = 0;
    ChildWait wait_;
    bool reaped_ = false;
    bool have_status_ = false;
    int status_ = 0;
};

}  // namespace runtime
