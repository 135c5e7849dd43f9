/*
 * Records what a daemon's start changed in its PidStore object: create sets created_ when it makes
 * the object, store_own_pid sets stored_, and undo removes a created object or writes back the id
 * read from one left behind.
 */
#include "runtime/pid_claim.h"

#include <exception>
#include <iostream>
#include <utility>

#include <unistd.h>

#include "runtime/messages.h"
#include "runtime/pid_store.h"

namespace runtime {

PidClaim::PidClaim(std::string name, Takeover takeover)
    : name_(std::move(name)), takeover_(takeover)
{
}

bool PidClaim::create()
{
    try {
        PidStore::create(name_);
        created_ = true;
    } catch (const std::exception& e) {
        if (!PidStore::is_already_exists(e))
            throw;
        if (takeover_ != silent)
            std::cout << runtime::msg::already_running << std::endl;
        // An id that cannot be read leaves previous_ empty, so undo then leaves the store as this
        // start wrote it, and a refusal prints 0.
        try {
            previous_ = PidStore::read_pid(name_);
        } catch (const std::exception&) {
        }
        if (takeover_ == refused) {
            std::cout << runtime::msg::stored_pid << previous_.value_or(0) << std::endl;
            return false;
        }
    }
    return true;
}

void PidClaim::store_own_pid()
{
    PidStore::store_pid(name_, static_cast<uint32_t>(::getpid()));
    stored_ = true;
}

void PidClaim::undo() noexcept
{
    if (created_) {
        PidStore::remove(name_);
    } else if (stored_ && previous_) {
        try {
            PidStore::store_pid(name_, *previous_);
        } catch (const std::exception&) {
        }
    }
    created_ = stored_ = false;
}

}  // namespace runtime
