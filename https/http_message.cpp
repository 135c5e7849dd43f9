#include "https/http_message.h"

#include <cctype>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "https/codecs.h"

namespace https {

namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";

bool is_white(char c)
{
    return white_space.find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(white_space);
    return text.substr(first, last - first + 1);
}

// Splits at every occurrence of any byte in separators; separators are not
// merged, so two in a row give an empty part.
std::vector<std::string_view> split_every(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find_first_of(separators, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Splits at runs of white space (a run is one separator). White space at the
// start gives an empty first token and white space at the end an empty last
// one, so "GET / HTTP/1.1\r" has four tokens, the last one empty.
std::vector<std::string_view> split_tokens(std::string_view line)
{
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!is_white(line[i])) {
            ++i;
            continue;
        }
        tokens.push_back(line.substr(start, i - start));
        while (i < line.size() && is_white(line[i]))
            ++i;
        start = i;
    }
    tokens.push_back(line.substr(start));
    return tokens;
}

void trim_in_place(std::string& text)
{
    const auto last = text.find_last_not_of(white_space);
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(white_space));
}

// Shared by cookies and parameters: items split at separators, each item
// "name=value" with anything after a second '=' dropped. Only the value is
// decoded, and after splitting, so encoded separators stay data. The largest
// value is decoded in text's own buffer, so that a large form field (a task
// push) is held once, not copied; it still loses to an earlier item of the
// same name and wins over a later one.
void add_pairs(std::map<std::string, std::string>& into, std::string text, std::string_view separators,
               std::string (*decode)(std::string))
{
    struct Pair {
        std::string_view name;
        std::string_view value;   // undecoded
    };
    std::vector<Pair> pairs;
    std::size_t largest = 0;
    for (const auto item : split_every(text, separators)) {
        const auto parts = split_every(item, "=");
        pairs.push_back({parts[0], parts.size() > 1 ? parts[1] : std::string_view()});
        if (pairs.back().value.size() > pairs[largest].value.size())
            largest = pairs.size() - 1;
    }
    const std::string largest_name(trim(pairs[largest].name));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == largest)
            continue;
        std::string name(trim(pairs[i].name));
        if (i > largest && name == largest_name)
            continue;
        std::string value = decode(std::string(pairs[i].value));
        trim_in_place(value);
        into.emplace(std::move(name), std::move(value));
    }
    const std::string_view raw = pairs[largest].value;
    const std::size_t from = raw.empty() ? 0 : static_cast<std::size_t>(raw.data() - text.data());
    text.erase(from + raw.size());
    text.erase(0, from);
    std::string value = decode(std::move(text));
    trim_in_place(value);
    into.emplace(largest_name, std::move(value));
}

std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool same_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

const std::string& lookup(const std::map<std::string, std::string>& map, const std::string& name)
{
    static const std::string none;
    const auto it = map.find(name);
    return it == map.end() ? none : it->second;
}

// The first reason a head's header lines give to refuse it, if any: every
// line is still read, so that the well-formed ones are stored for the log.
class HeadFaults {
public:
    void refuse(const char* reason)
    {
        if (fault_.empty())
            fault_ = reason;
    }
    // Checks one header, by its lower-case name, before it is stored.
    void check(const std::string& lower, const std::string& value)
    {
        // A name or value that one reader cuts where another does not gives
        // them two different heads.
        for (char c : lower) {
            if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
                refuse("a blank or control character in a header name");
        }
        if (value.find('\0') != std::string::npos)
            refuse("NUL byte in a header value");
        if (lower == "transfer-encoding")
            refuse("Transfer-Encoding is not accepted");
        if (lower == "content-length") {
            if (!HttpMessage::length_value(value))
                refuse("invalid Content-Length");
            if (seen_.count(lower) == 0)
                content_length_ = value;
            else if (value != content_length_)
                refuse("conflicting Content-Length values");
        }
    }
    // True the first time a name is seen: only then is the header stored.
    bool first_of(const std::string& lower) { return seen_.insert(lower).second; }
    const std::string& fault() const { return fault_; }

private:
    std::set<std::string> seen_;  // lower-case names so far
    std::string content_length_;  // the first "Content-Length" value
    std::string fault_;
};

constexpr std::size_t largest_position = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// The end of the first blank line at or after from that is made with a bare
// LF ("\n\n", or "\n\r\n" after a byte other than CR); npos when there is
// none.
std::size_t bare_blank_line_end(std::string_view text, std::size_t from)
{
    std::size_t best = std::string_view::npos;
    const auto two_lf = text.find("\n\n", from);
    if (two_lf != std::string_view::npos)
        best = two_lf + 2;
    for (auto at = text.find("\n\r\n", from); at != std::string_view::npos && at + 3 < best;
         at = text.find("\n\r\n", at + 1)) {
        if (at == 0 || text[at - 1] != '\r') {
            best = at + 3;
            break;
        }
    }
    return best;
}

// Where the head at offset ends: just after its blank line; or, when it has
// none yet but one made with a bare LF (bare_lf set), just after that. 0
// when neither has come yet, or when the end lies beyond what a signed
// 32-bit position can report (such a head is treated like one that never
// ended).
std::size_t head_end(std::string_view text, std::uint64_t offset, bool& bare_lf)
{
    static constexpr std::string_view blank_line = "\r\n\r\n";
    bare_lf = false;
    if (offset > text.size())
        return 0;
    const auto start = static_cast<std::size_t>(offset);
    const auto found = text.find(blank_line, start);
    std::size_t end = found == std::string_view::npos ? 0 : found + blank_line.size();
    if (found == std::string_view::npos) {
        // A head that no reader of CR LF would ever see end: refused, not
        // waited for.
        const std::size_t bare = bare_blank_line_end(text, start);
        if (bare == std::string_view::npos)
            return 0;
        bare_lf = true;
        end = bare;
    }
    return end > largest_position ? 0 : end;
}

}  // namespace

HttpMessage::Parsed HttpMessage::parse(std::string_view text, std::uint64_t offset)
{
    bool bare_lf = false;
    const std::size_t end = head_end(text, offset, bare_lf);
    if (end == 0)
        return Parsed{Outcome::need_more, -1};
    body_start = end;
    const Parsed malformed{Outcome::malformed, static_cast<std::int32_t>(end)};
    if (bare_lf) {
        fault = "a head that ends in a bare LF";
        return malformed;
    }

    const auto head = text.substr(static_cast<std::size_t>(offset), end - static_cast<std::size_t>(offset));
    const auto lines = split_every(head, "\n");
    if (!read_first_line(lines[0])) {
        fault = "request line of fewer than three tokens";
        return malformed;
    }
    const std::string found_fault = read_header_lines(lines);
    if (!found_fault.empty()) {
        fault = found_fault;
        return malformed;
    }
    return Parsed{Outcome::complete, static_cast<std::int32_t>(end)};
}

bool HttpMessage::head_ended(std::string_view text, std::uint64_t offset)
{
    bool bare_lf = false;
    return head_end(text, offset, bare_lf) != 0;
}

std::optional<std::uint64_t> HttpMessage::length_value(std::string_view text)
{
    if (text.size() > 18)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::uint64_t HttpMessage::content_length() const
{
    return length_value(header("Content-Length")).value_or(0);
}

bool HttpMessage::read_first_line(std::string_view line)
{
    const auto tokens = split_tokens(line);
    if (tokens.size() < 3)
        return false;
    method = std::string(trim(tokens[0]));
    std::string_view target = tokens[1];
    if (method == "GET") {
        const auto question = target.find('?');
        const auto query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        target = target.substr(0, question);
        parse_params(std::string(query));
    }
    path = std::string(trim(target));
    version = std::string(trim(tokens[2]));
    return true;
}

std::string HttpMessage::read_header_lines(const std::vector<std::string_view>& lines)
{
    HeadFaults faults;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        // A line that begins with white space continues the one before it;
        // a peer that reads it so would see another head than ours.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            faults.refuse("folded header line");
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // "Content-Length :" is a header to one reader and none to another.
        if (colon > 0 && is_white(line[colon - 1])) {
            faults.refuse("white space before a header's colon");
            continue;
        }
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        const std::string lower = lower_case(name);
        // Every Cookie line contributes, even one whose header entry is a repeat.
        if (lower == "cookie")
            parse_cookies(value);
        faults.check(lower, value);
        if (faults.first_of(lower))
            headers.emplace(std::move(name), std::move(value));
    }
    return faults.fault();
}

void HttpMessage::parse_cookies(std::string text)
{
    add_pairs(cookies, std::move(text), ";\n", url_decode);
}

void HttpMessage::parse_params(std::string text)
{
    add_pairs(params, std::move(text), "&", form_decode);
}

std::string HttpMessage::header(std::string name) const
{
    const auto exact = headers.find(name);
    if (exact != headers.end())
        return exact->second;
    // Names are unique without regard to case, so at most one matches.
    for (const auto& entry : headers) {
        if (same_ignoring_case(entry.first, name))
            return entry.second;
    }
    return std::string();
}

const std::string& HttpMessage::cookie(const std::string& name) const
{
    return lookup(cookies, name);
}

const std::string& HttpMessage::param(const std::string& name) const
{
    return lookup(params, name);
}

void HttpMessage::reset()
{
    body_start = 0;
    headers.clear();
    cookies.clear();
    params.clear();
    method.clear();
    path.clear();
    version.clear();
    fault.clear();
}

}  // namespace https
