// Arbitrary bytes into the HTTP head parser. The first two bytes pick the
// offset (it may lie past the end); the rest is the text. Beyond not crashing,
// a parse that found a head must describe one that really ends in a blank line
// (one made with a bare LF only when the text has no CR LF one),
// a malformed one must say why and a complete one must not, and the cookie and
// parameter decoders get the raw text as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "https/http_message.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint64_t offset = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    https::HttpMessage message;
    const https::HttpMessage::Parsed parsed = message.parse(text, offset);
    const std::int32_t end = parsed.end;
    if (parsed.outcome == https::HttpMessage::Outcome::need_more) {
        check(end == -1 && message.body_start == 0 && message.headers.empty());
    } else {
        check((parsed.outcome == https::HttpMessage::Outcome::malformed) == !message.fault.empty());
        const auto e = static_cast<std::size_t>(end);
        check(message.body_start == e);
        if (message.fault == "a head that ends in a bare LF") {
            // A blank line made with a bare LF, and no CR LF one anywhere after offset.
            check(e >= offset + 2 && e <= text.size() && text[e - 1] == '\n');
            check(text[e - 2] == '\n' || (e >= 3 && text.substr(e - 3, 2) == "\n\r"));
            check(text.find("\r\n\r\n", offset) == std::string_view::npos);
        } else {
            check(e >= offset + 4 && e <= text.size());
            check(text.substr(e - 4, 4) == "\r\n\r\n");
            check(text.substr(offset, e - offset).find("\r\n\r\n") == e - offset - 4);
        }
        // A following message in the same text, parsed into the same object.
        const https::HttpMessage::Parsed next = message.parse(text, e);
        check(next.outcome == https::HttpMessage::Outcome::need_more ||
              (next.end > end && message.body_start == static_cast<std::size_t>(next.end)));
    }
    (void)message.header("Cookie");
    (void)message.param("");

    https::HttpMessage decoded;
    decoded.parse_cookies(std::string(text));
    decoded.parse_params(std::string(text));
    check(!decoded.params.empty() && !decoded.cookies.empty());
    decoded.reset();
    check(decoded.headers.empty() && decoded.cookies.empty() && decoded.params.empty() && decoded.body_start == 0);
    return 0;
}
