// The copies a download writes each file to before it replaces the user's:
// unnamed in their folder where the file system allows it, else named in the
// stage folder of their mount; moved in place through descriptors only.
#include "filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace qvkit {

mode_t new_file_mode() {
    static const mode_t mode = [] {
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned int mask = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
            std::fclose(f);
            if (found) return static_cast<mode_t>(0666 & ~mask);
        }
        mode_t mask = ::umask(022);  // no /proc: read once, as every process may
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

std::unique_ptr<StageCopy> StageCopy::make(std::shared_ptr<HeldFolder> folder, std::shared_ptr<StageDir> dir,
                                           bool unnamed, int* err, bool* in_stage) {
    std::unique_ptr<StageCopy> c(new StageCopy);
    c->folder_ = std::move(folder);
    c->dir_ = std::move(dir);
    *in_stage = false;
#if defined(O_TMPFILE)
    if (unnamed) {
        c->fd_ = ::openat(c->folder_->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (c->fd_ >= 0) return c;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            *err = errno;
            return nullptr;
        }
    }
#endif
    (void)unnamed;
    *in_stage = true;
    int dfd = c->dir_->fd();
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made empty and without permissions under a name of no copy's shape
        // (its mark, which a later download's sweep knows), then named after its inode.
        char tag[32];
        std::snprintf(tag, sizeof tag, "%016llx.new", static_cast<unsigned long long>(gen()));
        c->fd_ = ::openat(dfd, tag, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (c->fd_ < 0 && errno == EEXIST) continue;
        if (c->fd_ < 0) break;
        struct stat st;
        std::string name;
        if (::fstat(c->fd_, &st) == 0) name = copy_name_of(st.st_ino);
        if (name.empty() || ::renameat(dfd, tag, dfd, name.c_str()) != 0) {
            *err = errno;
            ::unlinkat(dfd, tag, 0);
            return nullptr;
        }
        c->name_ = name;
        if (::fchmod(c->fd_, new_file_mode()) != 0) {
            *err = errno;
            return nullptr;  // the copy goes with its name
        }
        return c;
    }
    *err = errno ? errno : EEXIST;
    return nullptr;
}

StageCopy::~StageCopy() {
    if (fd_ < 0) return;
    struct stat mine, there;
    if (!name_.empty() && ::fstat(fd_, &mine) == 0 &&
        ::fstatat(dir_->fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
        ::unlinkat(dir_->fd(), name_.c_str(), 0);  // only what this object made
    ::close(fd_);
}

int StageCopy::place(const std::string& leaf, bool* in_stage) {
    int dfd = dir_->fd();
    *in_stage = true;
    if (name_.empty()) {
#if defined(__linux__)
        struct stat st;
        if (::fstat(fd_, &st) != 0) return errno;
        std::string name = copy_name_of(st.st_ino);
        std::string source = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, source.c_str(), dfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
        name_ = name;
#else
        return EOPNOTSUPP;
#endif
    }
    int err = ::renameat(dfd, name_.c_str(), folder_->fd(), leaf.c_str()) == 0 ? 0 : errno;
    *in_stage = err == EXDEV;
    if (err) ::unlinkat(dfd, name_.c_str(), 0);  // still this copy: its folder is held
    name_.clear();
    return err;
}

int StageCopy::take_over(int at, const std::string& leaf) {
    struct stat st, mine;
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (::fstat(fd_, &mine) != 0) return errno;
    if (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) {
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            if (errno != EPERM) return errno;
            if (mine.st_gid != st.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
                return errno;
        }
        if (::fstat(fd_, &mine) != 0) return errno;
    }
    mode_t bits = st.st_mode & 07777;
    // A set-id bit runs the file as its owner or group: it passes only with them.
    if (mine.st_uid != st.st_uid) bits &= ~S_ISUID;
    if (mine.st_gid != st.st_gid) bits &= ~S_ISGID;
    if (::fchmod(fd_, bits) != 0) return errno;  // after the owner, which clears set-id bits
    bits_ = static_cast<int>(bits);
    return 0;
}

int StageCopy::give_set_id_bits() {
    if (bits_ < 0 || !(bits_ & (S_ISUID | S_ISGID))) return 0;
    // Where the kernel still refuses one, the copy goes on without it.
    return ::fchmod(fd_, static_cast<mode_t>(bits_)) == 0 || errno == EPERM ? 0 : errno;
}

}  // namespace qvkit
