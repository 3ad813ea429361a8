/*
 * Gives the process its own network namespace, going through a new user namespace when the direct
 * way is refused, then raises lo, which starts out down there.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool writeFile(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const ssize_t len = static_cast<ssize_t>(std::strlen(text));
    const bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

bool loopbackUp() {
    // Serves only as a handle for the interface ioctls; nothing is sent.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        // Read before unshare, because unmapped ids read as the overflow id afterwards.
        const unsigned uid = getuid();
        const unsigned gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        char map[64];
        // Without privilege, gid_map can be written only once setgroups is denied.
        writeFile("/proc/self/setgroups", "deny");
        // Uid 1000 gives "1000 1000 1", one id mapped to itself.
        std::snprintf(map, sizeof map, "%u %u 1", uid, uid);
        writeFile("/proc/self/uid_map", map);
        std::snprintf(map, sizeof map, "%u %u 1", gid, gid);
        writeFile("/proc/self/gid_map", map);
    }
    return loopbackUp();
}
