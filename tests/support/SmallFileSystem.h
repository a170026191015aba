#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small file system of its own (tmpfs, or one that the test made in an image file) mounted on a
// folder, so that a test meets a full disk for real. The mount lives in a mount namespace of the test process alone: the host never sees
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
    // The file system of that type in the image file, mounted through a free loop device that
    // lets go of the image once the file system is unmounted.
    struct Image
    {
        std::string path;
        std::string type;
    };
    SmallFileSystem(const std::string& folder, const Image& image) : folder(folder)
    {
        if (!privateMounts(reason))
            return;
        const std::string device = attach(image.path, reason);
        if (device.empty())
            return;
        if (mount(device.c_str(), folder.c_str(), image.type.c_str(), 0, nullptr) != 0)
            reason = "mount of " + device + " on " + folder + ": " + std::strerror(errno);
        else
            mounted = true;
        close(loop);
        loop = -1;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            umount2(folder.c_str(), MNT_DETACH);
        if (loop >= 0)
            close(loop);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Binds the file over the target within the test's own mounts (an /etc/hosts of the test's
    // own, say), for the test process and the programs it starts; the reason it could not, or
    // empty text.
    static std::string bindOver(const std::string& file, const std::string& target)
    {
        std::string why;
        if (!privateMounts(why))
            return why;
        if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind of " + file + " over " + target + ": " + std::strerror(errno);
        return "";
    }

    bool ready() const { return mounted; }
    const std::string& why() const { return reason; }

    // New options (size, nr_inodes) for the mounted file system, its files kept.
    bool remount(const std::string& options) const
    {
        return mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

    // The mounted file system made read-only, its files kept.
    bool readOnly() const
    {
        return mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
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

    // Attaches the image to a free loop device; its path, or "" with the reason.
    std::string attach(const std::string& image, std::string& why)
    {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
        const int error = errno;
        if (control >= 0)
            close(control);
        if (number < 0)
        {
            why = std::string("no free loop device: ") + std::strerror(error);
            return "";
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        const bool attached = loop >= 0 && file >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0;
        const bool cleared = attached && ioctl(loop, LOOP_SET_STATUS64, &info) == 0;
        why = cleared ? "" : "loop device " + device + " for " + image + ": " + std::strerror(errno);
        if (attached && !cleared)
            ioctl(loop, LOOP_CLR_FD, 0);
        if (file >= 0)
            close(file);
        return cleared ? device : "";
    }

    std::string folder;
    std::string reason;
    bool mounted = false;
    int loop = -1;
};
