#pragma once
// One file moved over the TLS connection of a transfer, as a pipeline of
// three stages on threads of their own, linked by two bounded rings, so that
// the disk, compression and the network overlap.
//
//   send:    read_file -> compress_blocks -> write_socket
//   receive: read_socket -> decompress_blocks -> write_file
//
// On the wire every block is an 8-byte little-endian length and that many
// bytes: one Zstandard frame holding one window of the file, or the window's
// bytes when the level is 0. Windows follow each other in file order; the
// first is 65536 bytes long, each next one twice the previous for as long as
// the previous was below "general.buffer_size", then that length again, the
// last one shorter when the file ends. The caller owns the connection, the
// request and reply frames and the end marker (a length of 0), which the
// sender writes after join.
//
// Files are read with pread and written with pwrite into space reserved
// beforehand, so that a full disk or a file that shrinks is an error of the
// stage instead of a signal. The receiving side creates its file afresh
// (whatever sits at that name is removed, never followed) and, when
// "general.fsync" holds, syncs it once all blocks are stored.
//
// The first stage that fails claims error_text, sets aborted, and every stage
// ends at its next check; on the receiving side the stream's read side is
// shut down then, so that a stage waiting for the peer ends at once (the
// caller can still write its reply). A peer silent for
// "general.data_timeout_s" fails the stage that waits for it. While the
// stages run, that is the stream's only time limit; the previous per-wait
// time-out is put back by join.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

#include "transport/tls_stream.h"
#include "net/block_reader.h"
#include "net/first_error.h"
#include "runtime/config.h"
#include "runtime/unique_fd.h"

namespace net {

class Buffer {
public:
    // Length of the first window.
    static constexpr uint64_t granularity = 65536;
    // Blocks that a ring holds at most.
    static constexpr std::size_t ring_slots = 32;
    // The largest length field a receiver accepts: the compression bound of
    // the largest window (64 MiB, the largest "general.buffer_size").
    static uint64_t max_wire_block();

    // Sets up the transfer of file_name (size bytes) at level (0 = blocks
    // travel uncompressed; on the receiving side it only says whether to
    // decompress). Reads "general.buffer_size", "general.sleep",
    // "general.fsync" and "general.data_timeout_s"; a missing or malformed
    // one throws. Starts nothing; stream and config are borrowed.
    Buffer(transport::TlsStream& stream, const std::string& file_name, uint64_t size, int level,
           runtime::Config* config);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Starts the three stages of the sending or the receiving side. Never
    // called for a size of 0; one start per Buffer. Nobody else may use the
    // stream until join returns.
    void start_send();
    void start_receive();
    // The receiving side writes into this file (open for writing, empty),
    // created by the caller, instead of creating file_name itself. Before
    // start_receive.
    void receive_into(runtime::UniqueFd file);
    // Waits for stage 1, then stage 2, then stage 3.
    void join();

    // Read by the caller while the stages run (progress) and after join.
    std::atomic<bool> stage1_done{false};
    std::atomic<bool> stage2_done{false};
    std::atomic<bool> aborted{false};
    const uint64_t total_size;
    // Bytes not yet read from the file (send) or not yet stored (receive).
    std::atomic<uint64_t> remaining;
    // Bytes still to be read (send) or stored (receive), counted as blocks leave stage 1 or
    // reach the file.
    std::atomic<uint64_t> pending;
    // Bytes written to (send) or read from (receive) the stream, length fields included.
    std::atomic<uint64_t> wire_bytes{0};
    // The most that the blocks of one ring held at once.
    std::atomic<uint64_t> peak_ring_bytes{0};
    const int32_t level;
    // The first failure's text; read it after join.
    std::string error_text;

private:
    // A block in a ring: heap bytes from block_alloc, owned by whoever holds it.
    struct Block {
        char* data = nullptr;
        uint64_t length = 0;
    };
    class OwnedBlock;
    using Ring = boost::lockfree::spsc_queue<Block, boost::lockfree::capacity<ring_slots>>;

    // One ring and the wake-up of the stage that waits on it. Besides its
    // slots, a ring is bounded by the bytes its blocks hold (ring_bytes_), so
    // a peer's larger blocks take fewer slots instead of more memory.
    struct Link {
        Ring ring;
        std::atomic<uint64_t> held{0};
        std::mutex mutex;
        std::condition_variable changed;
        void notify();
    };

    // Stages; each catches its own failures.
    void read_file();
    void compress_blocks();
    void write_socket();
    void read_socket();
    void decompress_blocks();
    void write_file();

    // Bodies that throw; the stage wrappers catch and claim the failure.
    void read_file_blocks();
    void write_socket_blocks();
    void read_socket_blocks();
    void write_file_blocks();

    // The next window of the file, read at the current offset.
    OwnedBlock load_block();
    // Writes one block at the current offset.
    void store_block(const OwnedBlock& block);
    // Creates the received file afresh (unless the caller gave one) with
    // room for total_size bytes.
    void create_target();

    // Pushes, waiting while the ring is full (in slots or in bytes); false
    // (block freed) on abort.
    bool push(Link& link, OwnedBlock block);
    // Whether a block of length bytes fits the ring's byte bound now.
    bool has_room(const Link& link, uint64_t length) const;
    // Pops, waiting while the ring is empty; false when upstream_done was
    // set and the ring was drained, or on abort.
    bool pop(Link& link, const std::atomic<bool>& upstream_done, OwnedBlock& block);
    // Waits at most sleep_ms_ for ready to hold (checked under the link's
    // mutex, so a change announced by notify is never missed).
    void wait(Link& link, const std::function<bool()>& ready);

    // Claims error_text for text when no stage failed before, then aborts.
    void fail(const std::string& text);
    // Sets a done flag and wakes the stages that may wait for it.
    void finish(std::atomic<bool>& flag);
    // Wakes every waiting stage (after aborted or a done flag changed).
    void wake_all();

    transport::TlsStream& stream_;
    runtime::Config* config_;
    const std::string file_name_;
    const uint64_t max_chunk_;
    // What the blocks of one ring may hold together: ring_slots windows of
    // this host's own size. A block larger than that still goes alone.
    const uint64_t ring_bytes_;
    const int64_t sleep_ms_;
    const bool fsync_;
    const uint64_t data_timeout_ms_;
    uint64_t previous_timeout_ms_ = 0;
    // The receiving side's socket, whose reading ends when a stage fails.
    int receive_fd_ = -1;

    // The receiving side's checks and decoding of each block.
    BlockReader reader_;
    runtime::UniqueFd file_;
    uint64_t offset_ = 0;
    uint64_t chunk_ = granularity;

    Link first_;
    Link second_;
    FirstError first_error_;

    std::thread stage1_;
    std::thread stage2_;
    std::thread stage3_;
    bool started_ = false;
};

}  // namespace net
