/*
 * Builds the Services bundle from the objects that main registered as "Repo" and "Pusher".
 */
#include "agent/services.h"

#include "agent/pusher.h"
#include "agent/repo.h"
#include "runtime/config.h"

namespace agent {

Services Services::registered(const runtime::Config& config)
{
    return Services{*config.registry.get<Repo>("Repo"), *config.registry.get<Pusher>("Pusher")};
}

}  // namespace agent
