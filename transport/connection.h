#pragma once
// One accepted TLS connection of a Listener, whatever protocol it speaks.
// Until the peer has sent what its protocol needs before any work can start
// (the opening: an HTTP request head with its small body, a request frame),
// the connection lives on the event loop: the TLS handshake and the reads of
// the opening are asynchronous and bounded by deadlines, and cost no thread.
// Once the opening is in, the connection gets a connection thread, which
// serves it. A protocol that keeps a connection for a further request waits
// a moment on that thread for the next opening (a burst of requests then
// costs no hand-off between threads); a connection that stays quiet, or whose
// next opening has not all come by then, goes back to the event loop to wait
// for the rest.
//
// A protocol derives its session from Connection and says how much of the
// opening it still needs, how long the opening may take, and how the
// connection is served.
//
// An opening that carries a secret (a password, a passphrase) takes its turn
// from the program's GuessThrottle and waits for it on the event loop, on a
// timer, before the connection gets a thread; one whose turn is too far
// ahead gets its thread at once, to be refused unchecked (judge_secret).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/guess_throttle.h"
#include "transport/connection_limits.h"
#include "transport/tls_stream.h"

namespace runtime { class Logger; }

namespace transport {

class ListenerState;

class Connection {
public:
    using clock = DeadlineSocket::clock;
    // Bounds of an opening, each from its start; zero for no bound.
    struct Timing {
        // The handshake and the first bytes (a connection's first opening).
        std::chrono::milliseconds first_bytes{0};
        // The whole opening.
        std::chrono::milliseconds whole{0};
        // Each wait for the peer.
        std::chrono::milliseconds each_wait{0};
    };

    // The room of a read that waits for the peer; the rest of the record
    // that it opens is taken without waiting once it completes.
    static constexpr std::size_t waiting_read_size = 256;

    Connection(boost::asio::io_context& io, boost::asio::ssl::context& context);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket the listener accepts into.
    DeadlineSocket::socket_type& socket() { return stream.next_layer().socket(); }
    // The peer's IP address as text; "" when it cannot be had.
    std::string peer_address() const;

protected:
    // The bounds of the first opening (counted from the accept, handshake
    // included) or of one after a kept request.
    virtual Timing opening_timing(bool first) const = 0;
    // How many more bytes the opening needs at most, given what has come; 0
    // once it is complete. Throws (with the reason) when the opening is
    // refused: the connection then ends unserved.
    virtual std::size_t opening_wanted(const std::string& data) = 0;
    // On a connection thread: serves the connection from the opening's bytes
    // on. True when the connection is kept for its next opening. Must not
    // throw.
    virtual bool serve(std::string opening) = 0;
    // How long a kept connection waits on its thread for its next opening
    // before it goes back to the event loop; zero goes back at once.
    virtual std::chrono::milliseconds keep_on_thread() const { return std::chrono::milliseconds(0); }

    // Log hooks, on the event loop: the handshake is done; a read of the
    // opening brought n bytes (data is all of the opening so far).
    virtual void handshake_done() {}
    virtual void bytes_came(const std::string& /*data*/, std::size_t /*n*/) {}
    // The opening failed, timed out or was refused; peer_spoke when some of
    // it had come or a kept request came before it.
    virtual void opening_failed(const std::string&, bool) {}
    // How long a connection that ends on the event loop after its handshake
    // waits for the peer's close_notify after sending its own; zero closes
    // at once, without one.
    virtual std::chrono::milliseconds close_wait() const { return std::chrono::milliseconds(0); }

    // The throttle of the secrets this program checks; nullptr (this one)
    // when it checks none.
    virtual runtime::GuessThrottle* guess_throttle() const { return nullptr; }
    // On the event loop, once the opening is complete: true when it carries
    // a secret to check, which then waits its turn.
    virtual bool opening_has_secret(const std::string& /*opening*/) { return false; }
    // On the connection thread: true when the secret is right (check says
    // so), checked in its turn. The opening's secret has had its turn on the
    // event loop; any later one of the connection is checked only when its
    // turn has come already. A secret whose turn was too far ahead is
    // refused unchecked and at once; a wrong one is refused after the
    // throttle's pause, which this waits.
    bool judge_secret(const std::function<bool()>& check);

    // The peer has shown who it is: the connection leaves its address's count
    // under the listener's caps (it still counts in all). Safe on any thread.
    void signed_in();
    // False once the listener has stopped: its settings and log may be gone.
    bool listener_running() const;
    // Cancels and closes the socket when it is open; when logging, log says
    // the connection closes (and that closing it failed, when it did). For
    // a session's destructor, which knows whether its log is still there.
    void close_socket(runtime::Logger& log, bool logging);
    // When the last opening began (the accept, for the first).
    clock::time_point opening_started() const { return started_at_; }
    // Reads that have brought bytes of the opening so far.
    std::size_t opening_reads() const { return reads_; }
    // True for a connection's first opening.
    bool first_opening() const { return first_; }

    TlsStream stream;

private:
    friend class Listener;
    using Self = std::shared_ptr<Connection>;

    // From the listener: the connection is admitted under slot.
    void begin(const Self& self, std::shared_ptr<ListenerState> state,
               std::unique_ptr<ConnectionLimits::Slot> slot);
    // On the thread, after a kept request: the next opening starts.
    void restart_opening();
    // On the thread: reads the next opening for at most keep_on_thread().
    // True when it is complete; false when the connection is to go back to
    // the event loop, with what came of the opening kept.
    bool next_opening_on_thread();
    // Back from a thread: waits for the rest of the next opening.
    void open_again(const Self& self);
    void read_opening(const Self& self);
    // Appends to data_ what TLS holds decrypted already, most bytes at the
    // most; returns the count.
    std::size_t take_opened(std::size_t most);
    void arm_timer(const Self& self);
    void to_thread(const Self& self);
    // True when the opening's secret waits for its turn on the loop (and
    // goes to a thread then).
    bool wait_for_turn(const Self& self);
    void hand_over(const Self& self);
    void fail(const Self& self, const std::string& reason);
    void leave_loop();

    std::shared_ptr<ListenerState> state_;
    std::unique_ptr<ConnectionLimits::Slot> slot_;
    boost::asio::steady_timer timer_;
    Timing timing_;
    clock::time_point started_at_;
    // When the wait for the peer that goes on began, when it began on the
    // connection's thread; max() otherwise.
    clock::time_point quiet_since_ = clock::time_point::max();
    bool first_ = true;
    bool handshaken_ = false;
    bool timed_out_ = false;
    std::size_t reads_ = 0;
    std::string data_;
    // The turn of the opening's secret, until judge_secret uses it.
    std::optional<runtime::GuessThrottle::Turn> turn_;
};

}  // namespace transport
