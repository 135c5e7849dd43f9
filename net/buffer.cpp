/*
 * Moves one file through three threads joined by two rings of heap blocks. On the send side, stage
 * 1 reads the file in growing chunks, stage 2 compresses each chunk unless the level is 0, and
 * stage 3 writes it to the stream as a length field followed by the data. On the receive side,
 * stage 1 reads length-prefixed blocks from the stream, stage 2 checks and decodes them through
 * reader_, and stage 3 writes them into the file in order. All stages share the aborted flag, the
 * done flags and each ring's byte count. A failure records its text, sets aborted and wakes every
 * waiter, and join copies that text to error_text.
 */
#include "net/buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <zstd.h>

#include "net/messages.h"
#include "net/net_config.h"
#include "net/zstd_context.h"
#include "runtime/errno_error.h"

namespace net {

namespace {

constexpr std::size_t length_field = 8;

// Least significant byte first: 300 (0x12C) becomes 2C 01 followed by six zero bytes.
void put_length(char* out, uint64_t n)
{
    for (std::size_t i = 0; i < length_field; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint64_t get_length(const unsigned char* in)
{
    uint64_t n = 0;
    for (std::size_t i = 0; i < length_field; ++i)
        n |= static_cast<uint64_t>(in[i]) << (8 * i);
    return n;
}

}  // namespace

// Heap bytes of one block, with room for the length field in front of the
// data, so that a block goes to the stream in one write.
class Buffer::OwnedBlock {
public:
    OwnedBlock() = default;
    explicit OwnedBlock(Block raw) : raw_(raw) {}
    explicit OwnedBlock(uint64_t length)
    {
        // One allocation holds the length field and the data; raw_.data points at its start, and
        // data() skips the field.
        void* base = std::malloc(length_field + length);
        if (!base)
            throw std::runtime_error("no memory for a block of " + std::to_string(length) + " bytes");
        raw_ = {static_cast<char*>(base), length};
    }
    ~OwnedBlock() { std::free(raw_.data); }
    OwnedBlock(OwnedBlock&& other) noexcept : raw_(std::exchange(other.raw_, Block{})) {}
    // Swapping means the block held here before is freed when other is destroyed.
    OwnedBlock& operator=(OwnedBlock&& other) noexcept
    {
        std::swap(raw_, other.raw_);
        return *this;
    }

    char* data() const { return raw_.data + length_field; }
    uint64_t length() const { return raw_.length; }
    // Only the recorded length changes, not the allocation; compress_blocks shrinks a block sized
    // by the compression bound this way.
    void set_length(uint64_t length) { raw_.length = length; }
    // The length field followed by the data.
    boost::asio::const_buffer wire() const
    {
        put_length(raw_.data, raw_.length);
        return boost::asio::buffer(raw_.data, length_field + raw_.length);
    }
    const Block& raw() const { return raw_; }
    Block release() { return std::exchange(raw_, Block{}); }

private:
    Block raw_;
};

uint64_t Buffer::max_wire_block()
{
    return BlockReader::max_wire_block();
}

void Buffer::Link::notify()
{
    { std::lock_guard<std::mutex> lock(mutex); }
    changed.notify_all();
}

Buffer::Buffer(transport::TlsStream& stream, const std::string& file_name, uint64_t size, int compression,
               runtime::Config* config)
    : total_size(size),
      remaining(size),
      pending(size),
      level(compression),
      stream_(stream),
      config_(config),
      file_name_(file_name),
      max_chunk_(config->settings.get<uint64_t>(NetConfig::buffer_size_key)),
      ring_bytes_(ring_slots * std::max<uint64_t>(max_chunk_, 1)),
      sleep_ms_(config->settings.get<int64_t>(NetConfig::sleep_key)),
      fsync_(config->settings.get<bool>(NetConfig::fsync_key)),
      data_timeout_ms_(config->settings.get<uint64_t>(NetConfig::data_timeout_key) * 1000),
      // Blocks are bounded by the largest window any sender may use, not by
      // this host's own setting: hosts with different settings work together.
      reader_(size, compression, NetConfig::max_buffer_size)
{
    // A window above the receiver's bound would make frames whose plain size plain_length rejects.
    if (max_chunk_ > NetConfig::max_buffer_size)
        throw std::invalid_argument(std::string(NetConfig::buffer_size_key) + " is above " +
                                    std::to_string(NetConfig::max_buffer_size));
}

Buffer::~Buffer()
{
    // A joinable stage means join was not called, so running stages are stopped before the rings
    // are emptied.
    if (stage1_.joinable() || stage2_.joinable() || stage3_.joinable()) {
        aborted = true;
        wake_all();
        join();
    }
    for (Link* link : {&first_, &second_}) {
        Block raw;
        // Blocks left in the rings are wrapped back in OwnedBlock only to free them.
        while (link->ring.pop(raw))
            OwnedBlock dropped(raw);
    }
}

void Buffer::start_send()
{
    started_ = true;
    transport::DeadlineSocket& socket = stream_.next_layer();
    // The stream's current timeout is kept for join to restore, and the data timeout replaces it
    // while the stages run.
    previous_timeout_ms_ = socket.timeout();
    socket.clear_deadline();
    socket.set_timeout(data_timeout_ms_);
    stage1_ = std::thread([this] { read_file(); });
    stage2_ = std::thread([this] { compress_blocks(); });
    stage3_ = std::thread([this] { write_socket(); });
}

void Buffer::start_receive()
{
    started_ = true;
    transport::DeadlineSocket& socket = stream_.next_layer();
    previous_timeout_ms_ = socket.timeout();
    socket.clear_deadline();
    socket.set_timeout(data_timeout_ms_);
    // Only the receive side records the descriptor, so fail shuts down reading only when stage 1
    // reads from the peer.
    receive_fd_ = socket.socket().native_handle();
    stage1_ = std::thread([this] { read_socket(); });
    stage2_ = std::thread([this] { decompress_blocks(); });
    stage3_ = std::thread([this] { write_file(); });
}

void Buffer::receive_into(runtime::UniqueFd file)
{
    file_ = std::move(file);
}

void Buffer::join()
{
    for (std::thread* stage : {&stage1_, &stage2_, &stage3_})
        if (stage->joinable())
            stage->join();
    if (started_)
        stream_.next_layer().set_timeout(previous_timeout_ms_);
    error_text = first_error_.text();
}

void Buffer::fail(const std::string& text)
{
    first_error_.claim(text);
    aborted = true;
    wake_all();
    // A receiving stage 1 may be waiting for the peer: end that wait now.
    // The caller can still write its reply.
    if (receive_fd_ >= 0)
        ::shutdown(receive_fd_, SHUT_RD);
}

void Buffer::finish(std::atomic<bool>& flag)
{
    flag = true;
    wake_all();
}

void Buffer::wake_all()
{
    first_.notify();
    second_.notify();
}

void Buffer::wait(Link& link, const std::function<bool()>& ready)
{
    // With no sleep configured the stages poll, and each wait is a single yield.
    if (sleep_ms_ <= 0) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> lock(link.mutex);
    // The wait is bounded by sleep_ms_, so a stage rechecks its condition at least that often even
    // without a notification.
    link.changed.wait_for(lock, std::chrono::milliseconds(sleep_ms_), ready);
}

bool Buffer::has_room(const Link& link, uint64_t length) const
{
    const uint64_t held = link.held.load();
    // An empty ring admits any block, so a block larger than ring_bytes_ passes alone instead of
    // waiting forever.
    return held == 0 || held + length <= ring_bytes_;
}

bool Buffer::push(Link& link, OwnedBlock block)
{
    const uint64_t length = block.length();
    for (;;) {
        if (aborted)
            return false;
        if (has_room(link, length)) {
            // Counted before the push: the consumer may pop it at once.
            const uint64_t held = link.held += length;
            if (link.ring.push(block.raw())) {
                // Once pushed, the ring owns the memory, so the block gives it up rather than
                // freeing it.
                block.release();
                uint64_t peak = peak_ring_bytes.load();
                // The loop raises peak_ring_bytes only while this held value is still the larger
                // one.
                while (held > peak && !peak_ring_bytes.compare_exchange_weak(peak, held)) {
                }
                link.notify();
                return true;
            }
            // When the ring has no free slot, the count added in advance is taken back and the
            // producer waits.
            link.held -= length;
        }
        wait(link, [&] {
            return aborted.load() || (link.ring.write_available() > 0 && has_room(link, length));
        });
    }
}

bool Buffer::pop(Link& link, const std::atomic<bool>& upstream_done, OwnedBlock& block)
{
    for (;;) {
        if (aborted)
            return false;
        // The flag is read before the pop. A producer pushes its last block before setting the
        // flag, so an empty ring after done was seen really is the end; reading the flag
        // afterwards could miss a final block pushed in between.
        const bool done = upstream_done.load();
        Block raw;
        if (link.ring.pop(raw)) {
            block = OwnedBlock(raw);
            link.held -= raw.length;
            link.notify();
            return true;
        }
        if (done)
            return false;
        wait(link, [&] {
            return aborted.load() || upstream_done.load() || link.ring.read_available() > 0;
        });
    }
}

// ---- send side ----

void Buffer::read_file()
{
    try {
        read_file_blocks();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    finish(stage1_done);
}

void Buffer::read_file_blocks()
{
    file_ = runtime::UniqueFd(::open(file_name_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid())
        throw runtime::errno_error("cannot open " + file_name_);
    ::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Chunks start at granularity and double after each block until they reach max_chunk_: with
    // granularity G the blocks run G, 2G, 4G and so on.
    chunk_ = granularity;
    while (pending > 0 && !aborted) {
        OwnedBlock block = load_block();
        pending -= block.length();
        if (!push(first_, std::move(block)))
            return;
    }
}

Buffer::OwnedBlock Buffer::load_block()
{
    const uint64_t n = std::min<uint64_t>(remaining, chunk_);
    OwnedBlock block(n);
    uint64_t done = 0;
    // pread may return fewer bytes than asked and is resumed where it stopped. EINTR is retried,
    // and a return of zero means the file is shorter than total_size.
    while (done < n) {
        const ssize_t got = ::pread(file_.get(), block.data() + done, n - done,
                                    static_cast<off_t>(offset_ + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw runtime::errno_error("cannot read " + file_name_);
        }
        if (got == 0)
            throw std::runtime_error("file " + file_name_ + " ended after " +
                                     std::to_string(offset_ + done) + " of " +
                                     std::to_string(total_size) + " bytes");
        done += static_cast<uint64_t>(got);
    }
    remaining -= n;
    offset_ += n;
    if (chunk_ < max_chunk_)
        chunk_ *= 2;
    return block;
}

void Buffer::compress_blocks()
{
    try {
        // The context is made even at level 0 but is only checked when compressing.
        const CompressContext context = new_compress_context();
        if (level != 0 && !context)
            throw std::runtime_error("compression error: no compression context");
        OwnedBlock block;
        while (pop(first_, stage1_done, block)) {
            if (level != 0) {
                // The output is sized for the worst case of this input, then cut to the compressed
                // size.
                OwnedBlock packed(ZSTD_compressBound(block.length()));
                const std::size_t size =
                    ZSTD_compressCCtx(context.get(), packed.data(), packed.length(), block.data(),
                                      block.length(), level);
                if (ZSTD_isError(size))
                    throw std::runtime_error(std::string("compression error: ") +
                                             ZSTD_getErrorName(size));
                packed.set_length(size);
                block = std::move(packed);
            }
            if (!push(second_, std::move(block)))
                break;
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    finish(stage2_done);
}

void Buffer::write_socket()
{
    try {
        OwnedBlock block;
        while (pop(second_, stage2_done, block)) {
            boost::asio::write(stream_, block.wire());
            // The length field is counted along with the data. This is the last stage, so it sets
            // no done flag.
            wire_bytes += length_field + block.length();
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

// ---- receive side ----

void Buffer::read_socket()
{
    try {
        read_socket_blocks();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    finish(stage1_done);
}

void Buffer::read_socket_blocks()
{
    while (!aborted) {
        unsigned char field[length_field];
        // A zero length field marks the end of the file's blocks.
        boost::asio::read(stream_, boost::asio::buffer(field));
        wire_bytes += length_field;
        const uint64_t n = get_length(field);
        if (n == 0)
            return;
        // The length is checked before anything is allocated for it, so a field far beyond the
        // file cannot ask for a huge allocation.
        reader_.check_length(n);
        OwnedBlock block(n);
        boost::asio::read(stream_, boost::asio::buffer(block.data(), n));
        wire_bytes += n;
        if (!push(first_, std::move(block)))
            return;
    }
}

void Buffer::decompress_blocks()
{
    try {
        OwnedBlock block;
        while (pop(first_, stage1_done, block)) {
            if (reader_.compressed()) {
                try {
                    // Failures from plain_length or decode are logged here and then passed on to
                    // fail.
                    OwnedBlock plain(reader_.plain_length(block.data(), block.length()));
                    reader_.decode(block.data(), block.length(), plain.data(), plain.length());
                    block = std::move(plain);
                } catch (const std::runtime_error&) {
                    config_->logger.error(msg::decompression_failed);
                    throw;
                }
            } else {
                // At level 0 the block goes on unchanged; plain_length still checks it against the
                // bytes due, and decode only counts it.
                reader_.decode(block.data(), block.length(), nullptr, reader_.plain_length(block.data(), block.length()));
            }
            if (!push(second_, std::move(block)))
                break;
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    finish(stage2_done);
}

void Buffer::write_file()
{
    try {
        write_file_blocks();
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void Buffer::create_target()
{
    // A descriptor given through receive_into is used as it is; otherwise the name is cleared and
    // the file created anew.
    if (!file_.valid()) {
        // Whatever sits at the name (a file left over, a link planted there)
        // is removed, never followed; the new file is created where nothing is.
        if (::unlink(file_name_.c_str()) != 0 && errno == EISDIR)
            ::rmdir(file_name_.c_str());
        // O_EXCL with O_NOFOLLOW makes the open fail if anything reappears at the name between the
        // unlink and the open.
        file_ = runtime::UniqueFd(::open(file_name_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file_.valid())
            throw runtime::errno_error("cannot create " + file_name_);
    }
    // posix_fallocate returns its error number rather than setting errno, so the number is passed
    // on directly; an empty file reserves nothing.
    const int error =
        total_size == 0 ? 0 : ::posix_fallocate(file_.get(), 0, static_cast<off_t>(total_size));
    if (error != 0)
        throw runtime::errno_error("cannot reserve " + std::to_string(total_size) + " bytes for " + file_name_, error);
}

void Buffer::write_file_blocks()
{
    create_target();
    config_->logger.debug(msg::file_alignment + std::to_string(granularity));
    OwnedBlock block;
    while (pop(second_, stage2_done, block)) {
        store_block(block);
        pending -= block.length();
    }
    // After an abort the first error is already recorded, so nothing more is raised.
    if (aborted)
        return;
    if (remaining != 0)
        throw std::runtime_error("stream ended after " + std::to_string(total_size - remaining) +
                                 " of " + std::to_string(total_size) + " bytes");
    if (fsync_ && ::fsync(file_.get()) != 0)
        throw runtime::errno_error("cannot sync " + file_name_);
    if (file_.close() != 0)
        throw runtime::errno_error("cannot close " + file_name_);
}

void Buffer::store_block(const OwnedBlock& block)
{
    const uint64_t n = block.length();
    // offset_ advances by each block stored, so blocks land in arrival order, and none may reach
    // past total_size.
    if (offset_ + n > total_size)
        throw std::runtime_error("block ends at byte " + std::to_string(offset_ + n) +
                                 ", beyond the file's " + std::to_string(total_size));
    uint64_t done = 0;
    // pwrite is repeated until the whole block is written, retrying on EINTR.
    while (done < n) {
        const ssize_t put = ::pwrite(file_.get(), block.data() + done, n - done,
                                     static_cast<off_t>(offset_ + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw runtime::errno_error("cannot write " + file_name_);
        }
        done += static_cast<uint64_t>(put);
    }
    remaining -= n;
    offset_ += n;
}

}  // namespace net
