#pragma once
// The comparison of a secret sent by a peer (a passphrase) with the one that
// is configured.

#include <string>

namespace runtime {

// True when both texts are equal. Their digests are compared in constant
// time: how long it takes tells nothing about how much of sent was right.
bool secrets_match(const std::string& sent, const std::string& expected);

}  // namespace runtime
