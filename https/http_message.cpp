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

// Shared by cookies and parameters: items split at separators, each item
// "name=value" with anything after a second '=' dropped. Only the value is
// decoded, and after splitting, so encoded separators stay data.
void add_pairs(std::map<std::string, std::string>& into, std::string_view text,
               std::string_view separators, std::string (*decode)(const std::string&))
{
    for (const auto item : split_every(text, separators)) {
        const auto parts = split_every(item, "=");
        const std::string name(trim(parts[0]));
        const std::string value = parts.size() > 1 ? decode(std::string(parts[1])) : std::string();
        into.emplace(name, std::string(trim(value)));
    }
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

std::string lookup(const std::map<std::string, std::string>& map, const std::string& name)
{
    const auto it = map.find(name);
    return it == map.end() ? std::string() : it->second;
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
        if (lower == "transfer-encoding")
            refuse("Transfer-Encoding is not accepted");
        if (lower == "content-length") {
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

// The position just after the head's blank line at or after offset; 0 when
// there is none yet, or when it ends beyond what a signed 32-bit position
// can report (such a head is treated like one that never ended).
std::size_t head_end(std::string_view text, std::uint64_t offset)
{
    static constexpr std::string_view blank_line = "\r\n\r\n";
    if (offset > text.size())
        return 0;
    const auto found = text.find(blank_line, static_cast<std::size_t>(offset));
    if (found == std::string_view::npos)
        return 0;
    const std::size_t end = found + blank_line.size();
    if (end > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return 0;
    return end;
}

}  // namespace

HttpMessage::Parsed HttpMessage::parse(std::string_view text, std::uint64_t offset)
{
    const std::size_t end = head_end(text, offset);
    if (end == 0)
        return Parsed{Outcome::need_more, -1};
    body_start = end;
    const Parsed malformed{Outcome::malformed, static_cast<std::int32_t>(end)};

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
    add_pairs(cookies, text, ";\n", url_decode);
}

void HttpMessage::parse_params(std::string text)
{
    add_pairs(params, text, "&", form_decode);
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

std::string HttpMessage::cookie(std::string name) const
{
    return lookup(cookies, name);
}

std::string HttpMessage::param(std::string name) const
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
