#ifndef SORAN_TEMPFILE_H
#define SORAN_TEMPFILE_H

/* Files written whole or not at all: written under a temporary name beside the target
 * and renamed over it once complete, so that a failed write leaves the old file as it
 * was and no partial file behind. Private to the library. */

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace soran {

/* The file a save replaces: a symbolic link is replaced through to the file it names
 * (renaming over the link would replace the link itself). */
inline std::string replacedFile(const std::string &fileName)
{
    struct stat info;
    if (::lstat(fileName.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        struct Free {
            void operator()(char *p) const { std::free(p); }
        };
        std::unique_ptr<char, Free> resolved(::realpath(fileName.c_str(), nullptr));
        if (resolved)
            return resolved.get();
    }
    return fileName;
}

/*
 * Creates a new file in the directory of target under a short name, ".soran" and six
 * letters or digits (a target whose own name is as long as a name can be still has
 * room beside it), opened with access (O_WRONLY or O_RDWR) and close-on-exec. Its mode
 * is what a plain create of target would give (0666 less the umask, or the directory's
 * default ACL), or the permission bits of an existing target, which the rename would
 * otherwise drop. Returns the descriptor and the name, or -1 with errno set.
 * Any thread.
 */
inline int createTempFile(const std::string &target, int access, std::string &tempName)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t counter = 0;
    const size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names differ between processes (pid), calls (counter) and runs (clock).
        struct timespec now = {0, 0};
        ::clock_gettime(CLOCK_REALTIME, &now);
        uint64_t x = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
                     (static_cast<uint64_t>(now.tv_sec) << 20) ^
                     (__atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED) * 0x9E3779B97F4A7C15ull);
        // splitmix64's finaliser spreads every input bit over the name.
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        std::string name = directory + ".soran";
        for (int i = 0; i < 6; ++i, x /= 62)
            name += letters[x % 62];
        // A plain create: the kernel applies the umask and any default ACL.
        const int fd = ::open(name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat info;
            if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                (void)::fchmod(fd, info.st_mode & 07777);
            tempName = std::move(name);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

/* Removes the temporary file unless it was committed (renamed over its target). */
class TempFile {
public:
    explicit TempFile(std::string name) : _name(std::move(name)) {}
    ~TempFile()
    {
        if (!_committed)
            ::unlink(_name.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &name() const { return _name; }
    void commit() { _committed = true; }

private:
    std::string _name;
    bool _committed = false;
};

} // namespace soran

#endif
