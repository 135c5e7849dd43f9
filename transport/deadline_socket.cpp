/*
 * Bounds each blocking step of a non-blocking TCP socket with poll(). wait_ready ends each wait at
 * the earlier of the absolute deadline and now plus the per-wait time-out, and polls until the
 * socket is ready, that point passes or a real error comes. connect opens the socket and makes it
 * non-blocking, then starts the connect. When the connect is still in progress, it waits for
 * writability and reads the outcome. connect_first runs connect on each endpoint in turn, with a
 * fresh deadline per try, and turns Nagle's delay off once one succeeds.
 */
#include "transport/deadline_socket.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace transport {

namespace {

// Milliseconds poll() may wait: the smaller of the per-wait time-out and what
// is left until the deadline; -1 for no limit.
int poll_budget(DeadlineSocket::clock::time_point wait_end)
{
    // time_point::max() is the "no deadline" value, and -1 makes poll wait without limit.
    if (wait_end == DeadlineSocket::clock::time_point::max())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    wait_end - DeadlineSocket::clock::now()).count();
    // A point already past gives 0, so poll checks readiness once without waiting and a socket not
    // ready yields timed_out.
    if (left <= 0)
        return 0;
    // Capped at 1 << 30 milliseconds so that the cast to int cannot overflow.
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

bool DeadlineSocket::make_non_blocking(boost::system::error_code& ec)
{
    ec.clear();
    // The mode is only changed when needed; otherwise ec stays cleared and the call succeeds.
    if (!socket_.non_blocking())
        socket_.non_blocking(true, ec);
    return !ec;
}

bool DeadlineSocket::wait_ready(bool for_read, boost::system::error_code& ec)
{
    clock::time_point wait_end = deadline_;
    // Example: a deadline 5 s away and a time-out of 2000 ms end this wait 2 s from now; a
    // time-out of 0 leaves the deadline alone.
    if (timeout_ms_ > 0)
        wait_end = std::min(wait_end, clock::now() + std::chrono::milliseconds(timeout_ms_));

    pollfd pfd{};
    pfd.fd = socket_.native_handle();
    pfd.events = for_read ? POLLIN : POLLOUT;
    // Only EINTR repeats the loop; the budget is recomputed from the fixed wait_end, so
    // interruptions never lengthen the wait.
    for (;;) {
        int budget = poll_budget(wait_end);
        int rc = ::poll(&pfd, 1, budget);
        if (rc > 0) {
            ec.clear();
            return true;   // ready, or an error that the next call reports
        }
        if (rc == 0) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        if (errno != EINTR) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

void DeadlineSocket::connect(const boost::asio::ip::tcp::endpoint& endpoint,
                             boost::system::error_code& ec)
{
    if (socket_.is_open())
        socket_.close(ec);
    socket_.open(endpoint.protocol(), ec);
    if (ec || !make_non_blocking(ec))
        return;
    socket_.connect(endpoint, ec);
    // An immediate success or any other error ends here with ec as it stands.
    if (ec != boost::asio::error::in_progress && ec != boost::asio::error::would_block &&
        ec != boost::asio::error::try_again)
        return;
    if (!wait_ready(false, ec))
        return;
    int error = 0;
    socklen_t len = sizeof(error);
    // Writability only says that the connect finished; SO_ERROR holds whether it succeeded.
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    ec = error ? boost::system::error_code(error, boost::system::system_category())
               : boost::system::error_code();
}

void DeadlineSocket::connect_first(const boost::asio::ip::tcp::resolver::results_type& endpoints,
                                   std::chrono::milliseconds each_try)
{
    // Starts as host_not_found, so an empty endpoint list throws that error.
    boost::system::error_code ec = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        if (each_try.count() > 0)
            set_deadline(clock::now() + each_try);
        connect(entry.endpoint(), ec);
        if (!ec)
            break;
    }
    if (ec)
        throw boost::system::system_error(ec, "connect");
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace transport
