#include "smgr/service_host.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/runner.h"
#include "runtime/shell_quote.h"
#include "runtime/process_tree.h"
#include "runtime/messages.h"
#include "smgr/messages.h"
#include "smgr/orphan_reaper.h"

namespace smgr {

namespace {

using State = ServiceState;
using namespace std::chrono_literals;

constexpr uint64_t chunk_size = 65536;

// A log setting the host cannot read leaves its default: the host must come
// up to report on its target all the same.
uint64_t log_setting(const runtime::Config& config, const std::string& key, uint64_t fallback)
{
    try {
        return config.number<uint64_t>(key, fallback);
    } catch (const std::invalid_argument&) {
        return fallback;
    }
}

// The last line of text that is not blank, without its line end.
std::string last_line(const std::string& text)
{
    const std::size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string::npos)
        return "";
    const std::size_t newline = text.find_last_of('\n', end);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(begin, end + 1 - begin);
}

bool target_ended(const runtime::Runner& runner)
{
    return runner.finished.load(std::memory_order_acquire) != 0;
}

// A descriptor that polls readable once pid has ended; -1 when the system
// has none. Called while pid is an unreaped child, so it names that child.
int open_exit_fd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// How often the body looks at the target while it cannot wait for its end:
// while the Runner finishes after the end (or has not started it yet), and
// on a system without pidfds.
constexpr auto finishing_tick = 10ms;
constexpr auto blind_tick = 100ms;
// A stop that has not ended the tree is made again this often.
constexpr auto stop_retry = 5s;

// The poll time-out for a wait until `until` that looks again after `tick`
// (milliseconds::max(): never); -1 for no limit.
int poll_timeout(std::chrono::steady_clock::time_point until, std::chrono::milliseconds tick)
{
    if (until == std::chrono::steady_clock::time_point::max())
        return tick == std::chrono::milliseconds::max() ? -1 : static_cast<int>(tick.count());
    const auto now = std::chrono::steady_clock::now();
    if (until <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::min(left, tick).count());
}

}  // namespace

ServiceHost::ServiceHost(SmgrConfig& config) : config_(config) {}

int ServiceHost::run()
{
    const ServiceLayer layer(config_.get("general.service_registry"), config_.get("general.service_rundir"));
    if (!layer.dispatch(config_.get("service-name"), [this](HostLock& host) { service_main(host); })) {
        std::cerr << msg::not_a_service << std::endl;
        return 1;
    }
    return 0;
}

std::string ServiceHost::target_command() const
{
    std::string line = runtime::shell_quote(config_.get("current_path") + config_.get("workdir") + config_.get("exe"));
    std::istringstream words(config_.get("args"));
    std::string word;
    while (words >> word)
        line += " " + runtime::shell_quote(word);
    return line;
}

void ServiceHost::service_main(HostLock& host)
{
    runtime::Logger& log = config_.logger;
    const std::string name = config_.get("service-name", "undef");
    if (log.init(name + ".zovsmgr.log", config_.get("general.logdir"),
                 log_setting(config_, "general.rotation_size", 104857600), log_setting(config_, "general.max_logs", 9),
                 static_cast<int>(log_setting(config_, "general.debug", 0))) == -1)
        return;
    log.write(msg::host_starting);
    log.debug(msg::host_main_starting);
    try {
        const std::string command = target_command();
        log.debug(command);
        // exec: the target itself is the child that dies with its host.
        runtime::Runner runner("exec " + command, chunk_size);
        runner.work_dir = config_.get("current_path") + config_.get("workdir");
        // The target never outlives its host, even one killed outright.
        runner.dies_with_owner = true;
        runner.on_spawn = [this, &host](pid_t pid) { watch_target(host, pid); };
        runner.on_output = [&host] { host.wake().notify(); };
        runner.start();
        serve(host, runner);
    } catch (const std::exception& e) {
        log.error(e.what());
    }
    try {
        host.report(State::stopped);
    } catch (const std::exception& e) {
        log.error(e.what());
    }
}

void ServiceHost::watch_target(HostLock& host, pid_t pid)
{
    target_exit_ = runtime::UniqueFd(open_exit_fd(pid));
    target_watched_.store(true, std::memory_order_release);
    host.set_target(pid);
    host.wake().notify();
}

void ServiceHost::wait_for_event(HostLock& host, Clock::time_point until)
{
    pollfd fds[2] = {{host.wake().fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    std::chrono::milliseconds tick = finishing_tick;
    if (target_watched_.load(std::memory_order_acquire) && !target_exited_) {
        fds[1].fd = target_exit_.get();
        tick = fds[1].fd >= 0 ? std::chrono::milliseconds::max() : blind_tick;
    }
    if (::poll(fds, 2, poll_timeout(until, tick)) > 0 && fds[1].revents != 0)
        target_exited_ = true;
    host.wake().clear();
}

void ServiceHost::stop_tree()
{
    runtime::ProcessTree::stop_below(::getpid(), stop_grace, stop_retry);
}

bool ServiceHost::take_output(runtime::Runner& runner, std::string& last_output)
{
    const runtime::OutputChunk chunk = runner.pop();
    if (chunk.length == 0)
        return false;
    const std::string text = chunk.str();
    config_.logger.trace(runtime::msg::output_traced + text);
    const std::string line = last_line(text);
    if (!line.empty())
        last_output = line;
    return true;
}

bool ServiceHost::settle(HostLock& host, runtime::Runner& runner, std::string& last_output)
{
    const auto settled = Clock::now() + settle_time;
    while (!target_ended(runner) && Clock::now() < settled) {
        if (!take_output(runner, last_output))
            wait_for_event(host, settled);
    }
    return !target_ended(runner);
}

bool ServiceHost::report_running(HostLock& host)
{
    bool reported = true;
    try {
        host.report(State::running);
    } catch (const std::exception&) {
        config_.logger.error(msg::host_running_not_reported);
        reported = false;  // the tree goes, and the body ends once the child has
        stop_tree();
    }
    config_.logger.debug(msg::host_running);
    return reported;
}

void ServiceHost::begin_stop(HostLock& host)
{
    config_.logger.debug(msg::host_stopping);
    host.report(State::stop_pending);
    stop_tree();
}

void ServiceHost::pump_until_ended(HostLock& host, runtime::Runner& runner, bool& stopping,
                                   std::string& last_output)
{
    auto next_stop = Clock::time_point::max();
    while (!target_ended(runner) || runner.has_data() > 0) {
        if (!stopping && host.stop_requested()) {
            stopping = true;
            begin_stop(host);
            next_stop = Clock::now() + stop_retry;
        }
        if (take_output(runner, last_output))
            continue;
        wait_for_event(host, next_stop);
        if (Clock::now() >= next_stop) {
            stop_tree();
            next_stop = Clock::now() + stop_retry;
        }
    }
}

void ServiceHost::log_target_end(const runtime::Runner& runner, bool stopping, bool ended_at_once,
                                 std::string last_output)
{
    if (!runner.error.empty())
        last_output = msg::target_not_run + runner.error;
    if (runner.exit_code == 0 && !ended_at_once)
        return;
    const std::string ended = msg::target_ended + std::to_string(runner.exit_code);
    if (stopping)
        config_.logger.debug(ended + msg::after_stop_request);
    else
        config_.logger.error(last_output.empty() ? ended : ended + ": " + last_output);
}

void ServiceHost::serve(HostLock& host, runtime::Runner& runner)
{
    std::string last_output;   // why a target that ends by itself ended, as a rule
    // A target that ends at once is never reported running: the start that
    // waits for RUNNING sees the service stop instead.
    const bool ended_at_once = !settle(host, runner, last_output);
    bool stopping = !ended_at_once && !report_running(host);
    pump_until_ended(host, runner, stopping, last_output);
    runner.join();
    // What a target that ended by itself left running ends with the service.
    if (!stopping)
        stop_tree();
    OrphanReaper::reap(0);
    log_target_end(runner, stopping, ended_at_once, last_output);
    config_.logger.debug(msg::host_stopped);
}

}  // namespace smgr
