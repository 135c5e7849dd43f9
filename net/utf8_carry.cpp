#include "net/utf8_carry.h"

namespace net {

namespace {

// Length of the sequence that the lead byte c starts; 0 when c cannot lead.
std::size_t sequence_length(unsigned char c)
{
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF)
        return 3;
    if (c >= 0xF0 && c <= 0xF4)
        return 4;
    return 0;
}

}  // namespace

std::size_t Utf8Carry::incomplete_tail(std::string_view text)
{
    // Look back over at most 3 continuation bytes for the lead byte.
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80)
            continue;   // a continuation byte: the lead is further back
        const std::size_t need = sequence_length(c);
        return need > back ? back : 0;
    }
    return 0;
}

std::string Utf8Carry::take(std::string_view piece)
{
    std::string out;
    out.reserve(held_.size() + piece.size());
    out.append(held_);
    out.append(piece);
    const std::size_t tail = incomplete_tail(out);
    held_.assign(out, out.size() - tail, tail);
    out.resize(out.size() - tail);
    return out;
}

std::string Utf8Carry::flush()
{
    std::string out;
    out.swap(held_);
    return out;
}

}  // namespace net
