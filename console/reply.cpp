/*
 * Builds each kind of Reply through its named factories. Each factory sets the kind and text;
 * secret, the trace flag and the byte count are set only by their own factory, and the rest keep
 * their defaults.
 */
#include "console/reply.h"

#include <utility>

namespace console {

Reply Reply::none()
{
    return Reply(Kind::none, "");
}

Reply Reply::json(std::string body, bool trace_inflated)
{
    Reply reply(Kind::json, std::move(body));
    reply.trace_inflated_ = trace_inflated;
    return reply;
}

Reply Reply::head(std::string head)
{
    return Reply(Kind::head, std::move(head));
}

Reply Reply::whole(std::string text, std::string secret)
{
    Reply reply(Kind::whole, std::move(text));
    reply.secret_ = std::move(secret);
    return reply;
}

Reply Reply::sent(uint64_t bytes)
{
    Reply reply(Kind::sent, "");
    reply.bytes_sent_ = bytes;
    return reply;
}

}  // namespace console
