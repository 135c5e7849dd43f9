/*
 * Builds the Services bundle by looking up three objects by name in the config registry and
 * pairing them with the given event loop.
 */
#include "console/services.h"

#include "console/repo.h"
#include "console/user_session.h"
#include "runtime/config.h"
#include "runtime/memfile.h"

namespace console {

Services Services::registered(const runtime::Config& config, boost::asio::io_context& io)
{
    return Services{*config.registry.get<Repo>("Repo"), *config.registry.get<UserSession>("UserSession"),
                    *config.registry.get<runtime::MemFile>("MemFile"), io};
}

}  // namespace console
