/*
 * Carries out TermSignal: the single wait armed in the constructor runs its handler on a thread
 * running the io_context, and end_if_received is checked once that loop has returned.
 */
#include "runtime/term_signal.h"

#include <csignal>
#include <pthread.h>
#include <signal.h>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "runtime/logger.h"
#include "runtime/pid_store.h"

namespace runtime {

TermSignal::TermSignal(boost::asio::io_context& io, std::string pid_store_name)
    : io_(io), pid_store_name_(std::move(pid_store_name)), signals_(io, SIGTERM)
{
    // Armed once and never again; an error such as cancellation skips on_signal.
    signals_.async_wait([this](const boost::system::error_code& error, int) {
        if (!error)
            on_signal();
    });
}

void TermSignal::restore_default_stop_signals()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void TermSignal::on_signal()
{
    PidStore::remove(pid_store_name_);
    std::signal(SIGTERM, SIG_IGN);
    received_ = true;
    io_.stop();
}

void TermSignal::end_if_received(Logger& log) const
{
    if (!received_)
        return;
    log.stop();
    std::cout.flush();
    std::cerr.flush();
    // _Exit runs no destructors or atexit handlers, hence the manual drain and flushes.
    std::_Exit(0);
}

}  // namespace runtime
