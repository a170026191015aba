#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// A small file system of its own (tmpfs) mounted on a folder, so that a test meets a full disk
// for real. The mount lives in a mount namespace of the test process alone: the host never sees
// it, and it goes with the process even when a test fails midway. A process that is not root
// enters a user namespace first, where that is allowed. ready() is false, with why(), when
// neither works; the test then has to skip.
class SmallFileSystem
{
public:
    SmallFileSystem(const std::string& folder, const std::string& options) : folder(folder)
    {
        if (!privateMounts(reason))
            return;
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            reason = "mount of tmpfs on " + folder + ": " + std::strerror(errno);
        else
            mounted = true;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            umount2(folder.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool ready() const { return mounted; }
    const std::string& why() const { return reason; }

    // New options (size, nr_inodes) for the mounted file system, its files kept.
    bool remount(const std::string& options) const
    {
        return mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    static bool privateMounts(std::string& why)
    {
        static int entered = -1;
        static std::string failure;
        if (entered < 0)
            entered = enter(failure) ? 1 : 0;
        why = failure;
        return entered == 1;
    }

    static bool enter(std::string& why)
    {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid != 0)
        {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            {
                why = std::string("cannot enter a user and mount namespace: ") + std::strerror(errno);
                return false;
            }
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        else if (unshare(CLONE_NEWNS) != 0)
        {
            why = std::string("cannot enter a mount namespace: ") + std::strerror(errno);
            return false;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            why = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string folder;
    std::string reason;
    bool mounted = false;
};
