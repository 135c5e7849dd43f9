/*
 * Builds the acceptance frame that handlers send before the rest of their exchange.
 */
#include "net/request_handler.h"

#include "net/messages.h"

namespace net {

Tree RequestHandler::acceptance()
{
    Tree reply;
    reply.put("success", "true");
    reply.put("respond", msg::accepted);
    return reply;
}

}  // namespace net
