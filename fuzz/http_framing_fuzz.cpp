// The request framing of a connection fed arbitrary bytes in arbitrary read
// sizes: head completion, "Content-Length" bodies, several requests in one
// read and the read after a kept-alive reply. It must never crash, and what
// it accepts must respect its limits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "https/http_framing.h"
#include "runtime/logger.h"

namespace {

constexpr uint64_t max_body = 1 << 20;

// Reads hand out the input in pieces whose sizes cycle through a pattern
// taken from the first bytes, and fail once the input is used up, as a
// closed connection does.
class Feed {
public:
    Feed(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t read(std::string& out, std::size_t max)
    {
        if (pos_ >= size_)
            throw std::runtime_error("read_some: end of file");
        std::size_t piece = 1 + pattern_[turn_++ % 4] * 97;
        piece = std::min({piece, max, size_ - pos_});
        out.append(reinterpret_cast<const char*>(data_ + pos_), piece);
        pos_ += piece;
        return piece;
    }

    void set_pattern(const uint8_t* p)
    {
        for (int i = 0; i < 4; ++i)
            pattern_[i] = p[i];
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t turn_ = 0;
    uint8_t pattern_[4] = {255, 255, 255, 255};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static runtime::Logger* log = new runtime::Logger();   // level 0: lines are not formatted
    if (size < 5)
        return 0;

    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::string masked = https::mask_credentials(text);
    if (masked.size() + 64 < text.size() && masked.find("*****") == std::string::npos)
        __builtin_trap();   // masking only ever replaces credential values

    try {
        const uint64_t n = https::request_content_length(text.substr(0, 24), max_body);
        if (n > max_body || text.substr(0, 24).find_first_not_of("0123456789") != std::string::npos)
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }

    Feed feed(data + 4, size - 4);
    feed.set_pattern(data);
    https::HttpFraming framing([&feed](std::string& out, std::size_t max) { return feed.read(out, max); },
                        *log, max_body);
    https::HttpMessage request;
    std::string first;
    feed.read(first, https::HttpFraming::read_size);
    int requests = 0;
    try {
        framing.run(first, request, [&](https::HttpMessage& r) {
            if (++requests > 100000)
                __builtin_trap();
            if (r.method == "POST" && r.params.empty())
                __builtin_trap();   // a framed POST always carries its body's parameters
            if (!r.fault.empty())
                __builtin_trap();   // a malformed head is never answered
            https::mask_credentials(r.path);
            return (r.path.size() & 1) == 0;
        });
    } catch (const std::runtime_error&) {
        // End of input, or a body length the connection refuses.
    }
    return 0;
}
