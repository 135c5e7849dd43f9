#pragma once
// What a console route answers, for the session to write: a JSON body (the
// session adds the head, compression and the cookie), a head without a body
// (a redirect, a refusal, a logout), a whole reply made by the route (the
// login, whose cookie goes out even on a refusal), a reply the route has
// already passed on in pieces (an agent's file download), or none (the path
// goes to the static files).

#include <cstdint>
#include <string>
#include <utility>

namespace console {

class Reply {
public:
    enum class Kind { none, json, head, whole, sent };

    static Reply none();
    // trace_inflated: the inflated body is traced as well (not for an
    // agent's answer, traced already).
    static Reply json(std::string body, bool trace_inflated = true);
    static Reply head(std::string head);
    // secret: masked in the trace of the reply.
    static Reply whole(std::string text, std::string secret);
    static Reply sent(uint64_t bytes);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::string& secret() const { return secret_; }
    bool trace_inflated() const { return trace_inflated_; }
    uint64_t bytes_sent() const { return bytes_sent_; }

private:
    Reply(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string secret_;
    bool trace_inflated_ = true;
    uint64_t bytes_sent_ = 0;
};

}  // namespace console
