/*
 * Carries one accepted TLS connection from its handshake to a connection thread and back. begin
 * arms the opening timer, runs the handshake and then read_opening, which re-arms the timer and
 * reads at most what opening_wanted asks for, again and again, until that returns 0. to_thread
 * then passes the connection on, through wait_for_turn's timer when it carries a secret. hand_over
 * gives it to a thread that serves kept requests in a loop; when a next opening does not all come
 * in time, open_again resumes read_opening on the event loop. While it has work pending on the
 * loop, the connection is listed in the listener state's on_loop, and leave_loop takes it off.
 */
#include "transport/connection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "runtime/logger.h"
#include "runtime/messages.h"
#include "transport/connection_threads.h"
#include "transport/listener_state.h"

namespace transport {

namespace asio = boost::asio;

Connection::Connection(asio::io_context& io, asio::ssl::context& context)
    : stream(io, context), timer_(io)
{
}

Connection::~Connection() = default;

std::string Connection::peer_address() const
{
    // The error_code overloads keep a closed or unconnected socket from throwing; both failures
    // give "".
    boost::system::error_code ec;
    const auto endpoint = stream.lowest_layer().remote_endpoint(ec);
    if (ec)
        return "";
    std::string text = endpoint.address().to_string(ec);
    return ec ? std::string() : text;
}

void Connection::signed_in()
{
    // slot_ is only set by begin, and the throttle only exists when the protocol returns one, so
    // either step may be skipped.
    if (slot_)
        slot_->signed_in();
    if (runtime::GuessThrottle* throttle = guess_throttle())
        throttle->known(peer_address());
}

bool Connection::judge_secret(const std::function<bool()>& check)
{
    // With no throttle the check runs at once, unpaced.
    runtime::GuessThrottle* throttle = guess_throttle();
    if (throttle == nullptr)
        return check();
    const std::string address = peer_address();
    // A turn taken on the event loop by wait_for_turn is used once; otherwise a turn with a zero
    // delay is taken, so a later secret is checked only when its turn is due now.
    const runtime::GuessThrottle::Turn turn =
        turn_ ? *turn_ : throttle->take_turn(address, std::chrono::milliseconds(0));
    // Cleared before use, so the next secret of this connection takes a turn of its own.
    turn_.reset();
    if (turn.refused)
        return false;
    if (check()) {
        throttle->accepted(address, turn);
        return true;
    }
    // A wrong secret blocks this connection thread until the time that refused returns.
    throttle->wait_until(throttle->refused(address, turn));
    return false;
}

bool Connection::listener_running() const
{
    // Before begin there is no state, and that counts as running.
    return !state_ || state_->running.load();
}

void Connection::close_socket(runtime::Logger& log, bool logging)
{
    auto& socket = stream.lowest_layer();
    if (socket.is_open()) {
        // Errors go into error codes, so this never throws from a session's destructor.
        boost::system::error_code cancel_error, close_error;
        socket.cancel(cancel_error);
        socket.close(close_error);
        if ((cancel_error || close_error) && logging)
            log.debug(runtime::msg::closing_connection_error);
    }
    if (logging)
        log.debug(runtime::msg::closing_connection);
}

void Connection::begin(const Self& self, std::shared_ptr<ListenerState> state,
                       std::unique_ptr<ConnectionLimits::Slot> slot)
{
    state_ = std::move(state);
    slot_ = std::move(slot);
    // Listed while the handshake and the reads are pending on the loop.
    state_->on_loop.insert(this);
    // Counting from here puts the handshake inside the first_bytes and whole bounds.
    started_at_ = clock::now();
    timing_ = opening_timing(true);
    boost::system::error_code ignored;
    socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    // Armed before the handshake, with first_ set and data_ empty, so first_bytes also bounds a
    // peer that never finishes the handshake.
    arm_timer(self);
    stream.async_handshake(asio::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
        Connection& c = *self;
        if (ec) {
            // Nothing was said: the connection just goes.
            c.leave_loop();
            return;
        }
        c.handshaken_ = true;
        // Hooks run only while the listener runs, because its settings and log may be gone.
        if (c.listener_running())
            c.handshake_done();
        c.read_opening(self);
    });
}

void Connection::restart_opening()
{
    first_ = false;
    timed_out_ = false;
    reads_ = 0;
    data_.clear();
    started_at_ = clock::now();
    // If this opening goes back to the loop, arm_timer counts each_wait from here rather than from
    // the return.
    quiet_since_ = started_at_;
    timing_ = opening_timing(false);
}

bool Connection::next_opening_on_thread()
{
    restart_opening();
    const std::chrono::milliseconds wait = keep_on_thread();
    if (wait.count() <= 0)
        return false;
    // Never longer than the opening may take on the event loop.
    clock::time_point until = started_at_ + wait;
    // For example, a keep_on_thread of 2000 ms, a whole of 10000 ms and an each_wait of 1500 ms
    // give a deadline 1500 ms after started_at_.
    for (const std::chrono::milliseconds bound : {timing_.whole, timing_.each_wait}) {
        if (bound.count() > 0)
            until = std::min(until, started_at_ + bound);
    }
    DeadlineSocket& socket = stream.next_layer();
    socket.set_deadline(until);
    bool complete = false;
    try {
        for (;;) {
            const std::size_t wanted = opening_wanted(data_);
            if (wanted == 0) {
                complete = true;
                break;
            }
            const std::size_t old = data_.size();
            data_.resize(old + wanted);
            boost::system::error_code ec;
            const std::size_t n = stream.read_some(asio::buffer(&data_[old], wanted), ec);
            // Shrinks data_ back to the bytes that actually came, so what is kept for the loop
            // holds no padding.
            data_.resize(old + n);
            if (ec || n == 0)
                break;   // quiet, gone or failed: the event loop tells which
            ++reads_;
            // The wait that follows counts from the last byte that came.
            quiet_since_ = clock::now();
            if (listener_running())
                bytes_came(data_, n);
        }
    } catch (const std::exception&) {
        // A refused opening: the event loop refuses it again, with the same
        // bytes, and ends the connection its own way.
    }
    // The deadline bounds only this wait, not the serve that follows.
    socket.clear_deadline();
    return complete;
}

void Connection::open_again(const Self& self)
{
    // Runs on the event loop, posted from the connection's thread.
    if (!state_->running.load())
        return;   // the listener has stopped: the connection goes
    state_->on_loop.insert(this);
    read_opening(self);
}

void Connection::arm_timer(const Self& self)
{
    // The deadline is the earliest bound that is set. For example, on a first opening with no data
    // yet, a first_bytes of 5000 ms and a whole of 30000 ms, it is started_at_ + 5000; once bytes
    // have come, first_bytes no longer applies.
    clock::time_point deadline = clock::time_point::max();
    const auto bound = [&](std::chrono::milliseconds span, clock::time_point from) {
        if (span.count() > 0)
            deadline = std::min(deadline, from + span);
    };
    if (first_ && data_.empty())
        bound(timing_.first_bytes, started_at_);
    bound(timing_.whole, started_at_);
    // A wait that began on the thread goes on here: its bound counts from
    // its start.
    bound(timing_.each_wait, std::min(clock::now(), quiet_since_));
    // Reset, so later calls count each wait from their own now.
    quiet_since_ = clock::time_point::max();
    if (deadline == clock::time_point::max()) {
        timer_.cancel();
        return;
    }
    // Setting the expiry cancels any wait that is still pending.
    timer_.expires_at(deadline);
    // The weak pointer keeps a pending timer from holding the connection alive. When it fires it
    // cancels the socket's operations; the read handler then sees an error, and timed_out_ marks
    // it as a timeout.
    timer_.async_wait([weak = std::weak_ptr<Connection>(self)](const boost::system::error_code& ec) {
        auto c = weak.lock();
        if (ec || !c)
            return;
        c->timed_out_ = true;
        boost::system::error_code ignored;
        c->stream.lowest_layer().cancel(ignored);
    });
}

void Connection::read_opening(const Self& self)
{
    std::size_t wanted = 0;
    try {
        // A refused opening throws; fail reports the reason and ends the connection.
        wanted = opening_wanted(data_);
    } catch (const std::exception& e) {
        fail(self, e.what());
        return;
    }
    if (wanted == 0) {
        to_thread(self);
        return;
    }
    // Re-armed before each read, so every wait for the peer gets its own each_wait bound.
    arm_timer(self);
    const std::size_t old = data_.size();
    data_.resize(old + wanted);
    // Reads never ask for more than opening_wanted allows; each completion calls read_opening
    // again until the opening is complete.
    stream.async_read_some(asio::buffer(&data_[old], wanted),
                           [self, old](const boost::system::error_code& ec, std::size_t n) {
                               Connection& c = *self;
                               c.data_.resize(old + n);
                               if (ec) {
                                   // timed_out_ tells the timer's cancel apart from any other read
                                   // error.
                                   c.fail(self, c.timed_out_ ? "read_some: timed out" : "read_some: " + ec.message());
                                   return;
                               }
                               ++c.reads_;
                               if (c.listener_running())
                                   c.bytes_came(c.data_, n);
                               c.read_opening(self);
                           });
}

void Connection::leave_loop()
{
    timer_.cancel();
    // state_ is null before begin.
    if (state_)
        state_->on_loop.erase(this);
}

void Connection::fail(const Self& self, const std::string& reason)
{
    leave_loop();
    // peer_spoke is true when part of this opening came, or when an earlier request was kept.
    if (listener_running())
        opening_failed(reason, !data_.empty() || !first_);
    if (!handshaken_ || !listener_running() || close_wait().count() == 0)
        return;
    // A close_notify, so the peer can tell the end from a cut; its own one is
    // waited for only a moment.
    DeadlineSocket& socket = stream.next_layer();
    if (!socket.lowest_layer().is_open())
        return;
    state_->on_loop.insert(this);
    // If the peer does not answer within close_wait, the timer cancels the socket, which ends
    // async_shutdown; its handler then leaves the loop.
    timer_.expires_after(close_wait());
    timer_.async_wait([weak = std::weak_ptr<Connection>(self)](const boost::system::error_code& ec) {
        auto c = weak.lock();
        if (ec || !c)
            return;
        boost::system::error_code ignored;
        c->stream.lowest_layer().cancel(ignored);
    });
    stream.async_shutdown([self](const boost::system::error_code&) { self->leave_loop(); });
}

void Connection::to_thread(const Self& self)
{
    // The opening's timer is no longer needed once the opening is complete.
    leave_loop();
    if (!wait_for_turn(self))
        hand_over(self);
}

bool Connection::wait_for_turn(const Self& self)
{
    turn_.reset();
    runtime::GuessThrottle* throttle = guess_throttle();
    // Returns false, which means hand over now, when there is no throttle, no secret, the turn is
    // refused (judge_secret then refuses it unchecked) or the turn is already due.
    if (throttle == nullptr || !opening_has_secret(data_))
        return false;
    // Kept in turn_ for judge_secret on the thread.
    turn_ = throttle->take_turn(peer_address(), throttle->max_delay());
    if (turn_->refused)
        return false;
    const clock::time_point wake = throttle->steady_at(turn_->at);
    if (wake <= clock::now())
        return false;
    // The stop closes the socket and cancels the timer.
    state_->on_loop.insert(this);
    timer_.expires_at(wake);
    timer_.async_wait([self](const boost::system::error_code& ec) {
        Connection& c = *self;
        c.leave_loop();
        if (!ec && c.listener_running())
            c.hand_over(self);
    });
    return true;
}

void Connection::hand_over(const Self& self)
{
    // The pass registers the descriptor with the live set; it is null while the listener stops.
    auto pass = state_->live->enter(socket().native_handle());
    if (!pass)
        return;   // stopping: the connection goes
    ++state_->thread_hand_offs;
    std::shared_ptr<ListenerState> state = state_;
    ConnectionThreads::start_connection(
        pass,
        [self = Self(self), pass, state]() mutable {
            // After this, the run holds the connection through kept, so the connection's lifetime
            // ends with the run and not with the callable.
            Self kept = self;
            self.reset();
            // serve takes the opening's bytes; restart_opening clears data_ before the next
            // opening.
            bool again = kept->serve(std::move(kept->data_));
            // A kept connection waits on its thread for its next opening; an opening that is not
            // complete in time goes back to the event loop through open_again, keeping what
            // already came.
            while (again && state->running.load()) {
                if (!kept->next_opening_on_thread()) {
                    ++state->loop_returns;
                    asio::post(state->io, [kept] { kept->open_again(kept); });
                    return;
                }
                again = kept->serve(std::move(kept->data_));
            }
            // The descriptor is about to be closed: no stop may cut it now.
            pass->withdraw();
        },
        [] {}, state_->log);
}

}  // namespace transport
