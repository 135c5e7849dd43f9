/*
 * Implements JsonValue and a recursive-descent parser for it. JsonParser walks the text with one
 * offset. Each grammar rule consumes its part and throws std::runtime_error with that offset on
 * the first mismatch, and builds values through the same set and push that callers use. Numbers
 * are kept as their source digits in scalar_, objects as parallel key and value vectors in
 * insertion order, and dump_to writes the tree back as one line with no blanks.
 */
#include "standby/json_value.h"

#include <cstdlib>
#include <stdexcept>

#include "runtime/json_string.h"

namespace standby {

namespace {

// The outermost value is depth 0 and each container adds one, so a value nested 65 levels deep
// fails.
constexpr int kMaxDepth = 64;

void append_quoted(std::string& out, const std::string& text)
{
    out += '"';
    runtime::append_json_escaped(out, text, false);
    out += '"';
}

}  // namespace

class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    JsonValue document()
    {
        JsonValue v = value(0);
        skip_blanks();
        // Any non-blank text after the one value is an error, so "1 2" fails here.
        if (pos_ != text_.size())
            fail("unexpected text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        // For {"ab"1} the colon check fails with "':' expected at offset 5".
        throw std::runtime_error(what + " at offset " + std::to_string(pos_));
    }

    void skip_blanks()
    {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // Gives '\0' at the end of the text so each rule's checks fail with their own message instead
    // of reading past the end.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    void expect_word(const char* word)
    {
        // Consumes the word one character at a time, so "tru" at the end of the text or "trux"
        // fails.
        for (const char* p = word; *p; ++p, ++pos_)
            if (pos_ >= text_.size() || text_[pos_] != *p)
                fail(std::string("bad literal, expected ") + word);
    }

    JsonValue value(int depth)
    {
        if (depth > kMaxDepth)
            fail("nesting too deep");
        skip_blanks();
        char c = peek();
        if (c == '{')
            return object(depth);
        if (c == '[')
            return array(depth);
        if (c == '"')
            return JsonValue(string());
        if (c == 't') {
            expect_word("true");
            return JsonValue(true);
        }
        if (c == 'f') {
            expect_word("false");
            return JsonValue(false);
        }
        if (c == 'n') {
            expect_word("null");
            return JsonValue();
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        // fail never returns, so no value is needed after it.
        fail("unexpected character");
    }

    JsonValue object(int depth)
    {
        JsonValue obj = JsonValue::object();
        ++pos_;
        skip_blanks();
        // The empty object is handled first; after that a member must follow every comma, so a
        // trailing comma fails with the member-name message.
        if (peek() == '}') {
            ++pos_;
            return obj;
        }
        for (;;) {
            skip_blanks();
            if (peek() != '"')
                fail("member name expected");
            std::string key = string();
            skip_blanks();
            if (peek() != ':')
                fail("':' expected");
            ++pos_;
            // A repeated key goes through set, which keeps its first position with the last value:
            // {"a":1,"a":2} gives {"a":2}.
            obj.set(key, value(depth + 1));
            skip_blanks();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return obj;
            }
            fail("',' or '}' expected");
        }
    }

    JsonValue array(int depth)
    {
        JsonValue arr = JsonValue::array();
        ++pos_;
        skip_blanks();
        if (peek() == ']') {
            ++pos_;
            return arr;
        }
        for (;;) {
            // After each comma value() runs again, so [1,] fails with "unexpected character" at
            // the ']'.
            arr.push(value(depth + 1));
            skip_blanks();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return arr;
            }
            fail("',' or ']' expected");
        }
    }

    unsigned long hex4()
    {
        // All four hex digits must be present; "00e9" gives 0xE9.
        if (pos_ + 4 > text_.size())
            fail("short \\u escape");
        unsigned long v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("bad \\u escape");
        }
        return v;
    }

    std::string string()
    {
        std::string out;
        ++pos_;
        for (;;) {
            if (pos_ >= text_.size())
                fail("unterminated string");
            // Read as unsigned char so that bytes from 0x80 up are not negative and are not caught
            // by the control-character check.
            unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return out;
            // Raw bytes below 0x20 must be escaped; higher bytes are copied as they are.
            if (c < 0x20)
                fail("control character in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size())
                fail("unterminated escape");
            char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned long cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
                    text_[pos_ + 1] == 'u') {
                    pos_ += 2;
                    unsigned long low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                runtime::append_utf8(out, cp);
                break;
            }
            default:
                fail("bad escape");
            }
        }
    }

    JsonValue number()
    {
        size_t start = pos_;
        auto digits = [this] {
            size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_;
            return pos_ - from;
        };
        if (peek() == '-')
            ++pos_;
        // A leading 0 stands alone, so "01" reads as 0 and the 1 then fails as extra text or as a
        // missing separator.
        if (peek() == '0')
            ++pos_;
        else if (digits() == 0)
            fail("digit expected");
        if (peek() == '.') {
            ++pos_;
            if (digits() == 0)
                fail("digit expected after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (digits() == 0)
                fail("digit expected in exponent");
        }
        // Keep the digits as written; only whole numbers are ever read back.
        JsonValue v;
        v.type_ = JsonValue::Type::number;
        // The kept text is later dumped unchanged, so 1.50 stays 1.50 and -0 stays -0.
        v.scalar_ = text_.substr(start, pos_ - start);
        return v;
    }

    const std::string& text_;
    size_t pos_ = 0;
};

JsonValue::JsonValue(bool value) : type_(Type::boolean), flag_(value) {}
// Whole numbers are stored as their decimal text, the same form the parser keeps.
JsonValue::JsonValue(int value) : type_(Type::number), scalar_(std::to_string(value)) {}
JsonValue::JsonValue(long value) : type_(Type::number), scalar_(std::to_string(value)) {}
JsonValue::JsonValue(long long value) : type_(Type::number), scalar_(std::to_string(value)) {}
JsonValue::JsonValue(const char* value) : type_(Type::string), scalar_(value) {}
JsonValue::JsonValue(const std::string& value) : type_(Type::string), scalar_(value) {}

JsonValue JsonValue::array()
{
    JsonValue v;
    v.type_ = Type::array;
    return v;
}

JsonValue JsonValue::object()
{
    JsonValue v;
    v.type_ = Type::object;
    return v;
}

JsonValue JsonValue::parse(const std::string& text)
{
    // The parser holds the text by reference, so it lives only for this call.
    return JsonParser(text).document();
}

JsonValue& JsonValue::set(const std::string& key, const JsonValue& value)
{
    if (type_ != Type::object)
        throw std::logic_error("JSON member set on a value that is not an object");
    // Linear search by key, so each set costs one pass over the members.
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            values_[i] = value;
            return *this;
        }
    }
    keys_.push_back(key);
    values_.push_back(value);
    return *this;
}

const JsonValue* JsonValue::find(const std::string& key) const
{
    if (type_ != Type::object)
        return nullptr;
    // Returns a pointer into values_, which a set of a new key or an erase may move.
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key)
            return &values_[i];
    return nullptr;
}

bool JsonValue::erase(const std::string& key)
{
    // On a value that is not an object, keys_ is empty, so erase returns false.
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            keys_.erase(keys_.begin() + static_cast<long>(i));
            values_.erase(values_.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

std::string JsonValue::text(const std::string& key, const std::string& fallback) const
{
    const JsonValue* v = find(key);
    // An object or array member gives "" through as_text rather than the fallback.
    if (!v || v->type_ == Type::null)
        return fallback;
    return v->as_text();
}

long long JsonValue::integer(const std::string& key, long long fallback) const
{
    const JsonValue* v = find(key);
    if (!v || (v->type_ != Type::number && v->type_ != Type::string))
        return fallback;
    const std::string& s = v->scalar_;
    if (s.empty())
        return fallback;
    char* end = nullptr;
    // The whole text must parse: "12" gives 12, while "1.5" or "1e3" stops early and gives the
    // fallback; a string member such as "42" is read the same way.
    long long n = std::strtoll(s.c_str(), &end, 10);
    return *end == '\0' ? n : fallback;
}

JsonValue& JsonValue::push(const JsonValue& value)
{
    if (type_ != Type::array)
        throw std::logic_error("JSON push on a value that is not an array");
    values_.push_back(value);
    return *this;
}

std::string JsonValue::as_text() const
{
    switch (type_) {
    case Type::string:
    case Type::number:
        return scalar_;
    case Type::boolean:
        return flag_ ? "true" : "false";
    default:
        return "";
    }
}

std::string JsonValue::dump() const
{
    std::string out;
    dump_to(out);
    return out;
}

// Writes no blanks; array items and object members are separated by single commas, so {"a":[1,2]}
// comes back in exactly that form.
void JsonValue::dump_to(std::string& out) const
{
    switch (type_) {
    case Type::null:
        out += "null";
        break;
    case Type::boolean:
        out += flag_ ? "true" : "false";
        break;
    case Type::number:
        out += scalar_;
        break;
    case Type::string:
        append_quoted(out, scalar_);
        break;
    case Type::array:
        out += '[';
        for (size_t i = 0; i < values_.size(); ++i) {
            if (i)
                out += ',';
            values_[i].dump_to(out);
        }
        out += ']';
        break;
    case Type::object:
        out += '{';
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (i)
                out += ',';
            append_quoted(out, keys_[i]);
            out += ':';
            values_[i].dump_to(out);
        }
        out += '}';
        break;
    }
}

}  // namespace standby
