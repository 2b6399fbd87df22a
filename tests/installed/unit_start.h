// The access service's unit rebuilt by hand, for a machine where systemd
// does not run: what systemd would do before starting the service.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kova::test {

// A user id no account has, for the service's own user as DynamicUser=
// gives it one.
uid_t FreeUserId();

// For Launch::prepare, with the socket on descriptor 3 and waitForStart
// off: waits for the first connection, as the socket unit does, then applies
// the unit's settings that concern the service's rights, as root with every
// capability, before the service runs.
std::function<bool()> AsTheUnitRunsIt(uid_t uid);

// The socket as the socket unit makes it (root:group, 0660, in a folder of
// mode 0755), listening; -1, with error set, when it cannot be made.
// madeFolder tells whether the folder was made for it.
int MakeUnitSocket(gid_t group, bool& madeFolder, std::string& error);

}  // namespace kova::test
