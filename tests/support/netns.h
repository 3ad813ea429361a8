// Test support: a private network namespace for tests that need the bot's
// fixed address 127.0.0.1:1986, so that such tests can run in parallel and
// never meet anything else listening on that port.
#pragma once

// Moves the calling process (and every child it starts afterwards) into a
// new network namespace with the loopback interface up. Works as root, or
// through a user namespace where the kernel allows it. Must be called while
// the process has a single thread. Returns false, changing nothing, where
// neither is possible; callers then share the host's loopback (CTest
// serialises such tests with the resource lock "port1986").
bool enterPrivateNetwork();
