/*
 * Builds and reads the protocol's frames: encode reserves the 8-byte length field, appends the
 * compact body that append_body writes, then stores the body's size little-endian in front; parse
 * runs FlatReader over a received body. FlatReader walks the text with one cursor, i_, shared by
 * all its helpers, and stores each member as a key with a leaf Tree holding the value's text.
 */
#include "net/message_frame.h"

#include "runtime/json_string.h"

namespace net {

namespace {

// A recursive-descent reader of one flat JSON object. Every method returns
// false at the first thing that does not fit.
class FlatReader {
public:
    FlatReader(std::string_view text, MessageFrame::Utf8 rule) : s_(text), rule_(rule) {}

    bool object(Tree& out)
    {
        // skip_bom may set i_ to 3 outright only because it runs first, while the cursor is still
        // at 0.
        skip_bom();
        skip_ws();
        if (!take('{'))
            return false;
        skip_ws();
        // An immediate '}' gives an empty tree; otherwise each member needs ',' or '}' after it,
        // so {"a":"1",} fails when string() meets '}' instead of a quote.
        if (!take('}')) {
            for (;;) {
                std::string key, value;
                skip_ws();
                if (!string(key))
                    return false;
                skip_ws();
                if (!take(':'))
                    return false;
                skip_ws();
                if (!value_text(value))
                    return false;
                // push_back appends, so a duplicate key is kept twice in arrival order.
                out.push_back({std::move(key), Tree(std::move(value))});
                skip_ws();
                if (take('}'))
                    break;
                if (!take(','))
                    return false;
            }
        }
        skip_ws();
        // Only whitespace may follow the closing brace, which lets the body's own line feed
        // through but fails a second object in the same body.
        return i_ == s_.size();
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

    bool take(char c)
    {
        if (at_end() || s_[i_] != c)
            return false;
        ++i_;
        return true;
    }

    void skip_ws()
    {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    void skip_bom()
    {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF")
            i_ = 3;
    }

    bool literal(std::string_view word, std::string& out)
    {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        out = std::string(word);
        return true;
    }

    bool digits()
    {
        const std::size_t start = i_;
        while (!at_end() && peek() >= '0' && peek() <= '9')
            ++i_;
        return i_ > start;
    }

    bool number(std::string& out)
    {
        const std::size_t start = i_;
        take('-');
        // For -12.5e+3: '-' is taken, '1' passes the lead check and digits() takes "12", then
        // ".5", 'e', '+' and "3". A lone "0" ends the integer part, so "01" stops after "0" and
        // the object then fails on '1'.
        if (take('0')) {
        } else if (at_end() || peek() < '1' || peek() > '9' || !digits()) {
            return false;
        }
        if (take('.') && !digits())
            return false;
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    bool value_text(std::string& out)
    {
        if (at_end())
            return false;
        switch (s_[i_]) {
        case '"': return string(out);
        case 't': return literal("true", out);
        case 'f': return literal("false", out);
        case 'n': return literal("null", out);
        default: return number(out);
        }
    }

    bool hex4(uint32_t& v)
    {
        // i_ never passes the text's size, so the subtraction cannot wrap; fewer than four
        // characters left fail.
        if (s_.size() - i_ < 4)
            return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool unicode_escape(std::string& out)
    {
        uint32_t cp;
        if (!hex4(cp))
            return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;   // a low surrogate without its high half
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        runtime::append_utf8(out, cp);
        return true;
    }

    bool escape(std::string& out)
    {
        if (at_end())
            return false;
        const char c = s_[i_++];
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': return unicode_escape(out);
        default: return false;
        }
    }

    // One whole UTF-8 sequence starting at a byte of 0x80 or above.
    bool utf8_sequence(std::string& out)
    {
        const unsigned char lead = peek();
        std::size_t trail;
        uint32_t min;
        // C0 and C1 could only start overlong two-byte forms and F5 and above would pass 0x10FFFF,
        // so they fail here, as do continuation bytes used as a lead.
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (s_.size() - i_ <= trail)
            return false;
        // The mask keeps the lead's payload bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
        // 0xE9, at least 0x80, so it is kept.
        uint32_t cp = lead & (0x3F >> trail);
        for (std::size_t k = 1; k <= trail; ++k) {
            const unsigned char c = static_cast<unsigned char>(s_[i_ + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0, under 0x800), values past 0x10FFFF and
        // surrogates, e.g. ED A0 80 decodes to 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.append(s_.substr(i_, trail + 1));
        i_ += trail + 1;
        return true;
    }

    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        for (;;) {
            if (at_end())
                return false;
            const unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control bytes must come escaped under either rule; with passed_through, bytes of
            // 0x80 and above are copied one at a time below.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++i_;
                if (!escape(out))
                    return false;
            } else if (c >= 0x80 && rule_ == MessageFrame::Utf8::checked) {
                if (!utf8_sequence(out))
                    return false;
            } else {
                out += static_cast<char>(c);
                ++i_;
            }
        }
    }

    std::string_view s_;
    MessageFrame::Utf8 rule_;
    std::size_t i_ = 0;
};

}  // namespace

FrameTooLong::FrameTooLong(uint64_t length)
    : std::runtime_error("frame length " + std::to_string(length) + " is above the limit")
{
}

FrameParseError::FrameParseError(std::string body_text)
    : std::runtime_error("frame is not valid JSON"), text(std::move(body_text))
{
}

// Every value is written as a quoted string, so a number or literal read by parse comes back
// quoted when re-encoded.
static void append_body(std::string& out, const Tree& tree)
{
    out += '{';
    bool first = true;
    for (const auto& member : tree) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        runtime::append_json_escaped(out, member.first, true);
        out += "\":\"";
        runtime::append_json_escaped(out, member.second.data(), true);
        out += '"';
    }
    out += "}\n";
}

std::string MessageFrame::body(const Tree& tree)
{
    std::string out;
    append_body(out, tree);
    return out;
}

std::string MessageFrame::encode(const Tree& tree)
{
    // The estimate only sizes reserve: 16 for braces and line feed, 8 per member for quotes, colon
    // and comma; escaped text may exceed it.
    std::size_t estimate = length_size + 16;
    for (const auto& member : tree)
        estimate += member.first.size() + member.second.data().size() + 8;
    // The zeroed field is overwritten once the body's size is known: {"a":"1"} and its line feed
    // are 10 bytes, so it becomes 0A then seven zeros.
    std::string frame(length_size, '\0');
    frame.reserve(estimate);
    append_body(frame, tree);
    put_length(&frame[0], frame.size() - length_size);
    return frame;
}

void MessageFrame::put_length(char* out, uint64_t length)
{
    for (std::size_t k = 0; k < length_size; ++k)
        out[k] = static_cast<char>((length >> (8 * k)) & 0xFF);
}

uint64_t MessageFrame::get_length(const unsigned char* in)
{
    uint64_t length = 0;
    // Walking from the last byte down makes in[0] the lowest byte, the inverse of put_length; in
    // must hold length_size bytes.
    for (std::size_t k = length_size; k-- > 0;)
        length = (length << 8) | in[k];
    return length;
}

bool MessageFrame::parse(std::string_view text, Tree* out, Utf8 rule)
{
    // The tree is built in a local, so a failed parse leaves *out empty and a good one swaps in
    // whole.
    out->clear();
    Tree tree;
    if (!FlatReader(text, rule).object(tree))
        return false;
    out->swap(tree);
    return true;
}

}  // namespace net
