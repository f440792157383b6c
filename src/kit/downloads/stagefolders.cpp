// The stage folders of a download: one in the home folder of each mount it
// writes to, held and locked while it names copies there, and cleaned of what
// killed downloads left only under an exclusive lock.
#include "qvkit/downloads.hpp"
#include "filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qvkit {

// Only a file whose name matches its inode is taken for a copy a download
// left: a user's file of that shape is not.
std::string copy_name_of(ino_t ino) {
    unsigned long long x = static_cast<unsigned long long>(ino) ^ 0x71766b69742d646cULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    char tag[32];
    std::snprintf(tag, sizeof tag, "%016llx.part", x);
    return tag;
}

namespace {

// A named copy is made under 16 hex digits and ".new", empty and without any
// permission, before it is named after its inode: what a kill leaves between
// the two (a file of that name, ours, empty, with no permission and no other
// name) is taken for a copy, and nothing else of that name.
bool left_before_naming(const char* name, const struct stat& st) {
    if (std::strlen(name) != 20 || std::strcmp(name + 16, ".new") != 0) return false;
    for (int i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 && st.st_size == 0 && st.st_nlink == 1;
}

// Under the exclusive lock: the stage folder `fd` is removed from the folder
// held by `at` when it is still there under its name (refused unless empty)
// and this user's own: another user's, in a folder both may write, stays.
void remove_if_empty(int at, int fd) {
    struct stat mine, there;
    if (::fstat(fd, &mine) == 0 && mine.st_uid == ::geteuid() &&
        ::fstatat(at, kStageFolder, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        ::unlinkat(at, kStageFolder, AT_REMOVEDIR);
}

// Under the exclusive lock: every copy there is a killed download's.
void sweep_copies(int fd) {
    // A descriptor of its own, not a duplicate: a duplicate would share the
    // lock, and a child forked meanwhile would keep it.
    int dfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // closedir closes it
    DIR* dir = dfd < 0 ? nullptr : ::fdopendir(dfd);
    if (!dir) {
        if (dfd >= 0) ::close(dfd);
        return;
    }
    uid_t me = ::geteuid();
    while (struct dirent* e = ::readdir(dir)) {
        size_t len = std::strlen(e->d_name);
        if (len != 21 && len != 20) continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (len == 21 ? copy_name_of(st.st_ino) == e->d_name : left_before_naming(e->d_name, st))
            ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(dir);
}

// The stage folders this process holds, with the folder each lies in, and
// every other descriptor of a stage folder it has open (locked, or about to
// be: `dir` null). A download whose thread the interpreter's exit parks
// (process/threadexit.cpp) never lets its stage folders go, so the process
// lets them go as it exits: once the interpreter is finalized (Py_AtExit,
// which also runs when Ctrl-C ends the script, where the process then ends by
// SIGINT before C's atexit), or at C's exit when something ends the process
// without finalizing. Plain C, since the interpreter is gone by then. A
// process ended by a signal or os._exit (a fork child's end) leaves them to
// the next download there.
//
// A lock taken by flock belongs to the open file description, which a child
// made by fork shares through its copy of the descriptor: while the child
// lives, the parent could neither unlock it by closing its own nor take it
// exclusively to clean up. So each descriptor is noted from its open to its
// close, both under `held_lock`, which a fork waits for, and a child gives
// each one a description of its own (same folder, no lock) in its place.
struct HeldStage {
    const StageDir* dir;
    int fd, at;
    pid_t pid;  // a forked child leaves its parent's alone
};
pthread_mutex_t held_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<HeldStage>& held_stages() {
    static auto* held = new std::vector<HeldStage>;  // never destroyed: read at exit
    return *held;
}

// Every stage folder of this process's downloads is unlocked first, as two
// of them may share one folder; then each that no other process holds is
// cleaned: its copies (the downloads cut short by the exit made them) and
// the folder itself once empty.
void let_stages_go_at_exit() {
    pthread_mutex_lock(&held_lock);
    const pid_t me = ::getpid();
    std::vector<HeldStage> mine;
    for (const HeldStage& h : held_stages())
        if (h.pid == me && h.dir) mine.push_back(h);
    for (const HeldStage& h : mine) ::flock(h.fd, LOCK_UN);
    for (const HeldStage& h : mine)
        if (::flock(h.fd, LOCK_EX | LOCK_NB) == 0) {
            sweep_copies(h.fd);
            remove_if_empty(h.at, h.fd);
        }
    // Let go once: the second of the two handlers finds nothing to do.
    auto& held = held_stages();
    held.erase(std::remove_if(held.begin(), held.end(), [&](const HeldStage& h) { return h.pid == me && h.dir; }),
               held.end());
    pthread_mutex_unlock(&held_lock);
}

// In a child made by fork (only calls safe there): each stage descriptor of
// the parent is replaced by one of its own on the same folder, so the
// parent's locks go with the parent's descriptors; a folder that cannot be
// opened again leaves an empty descriptor in its place. The number stays
// open, so whatever in the child still refers to it never closes another
// file by it.
void give_stages_up_in_child() {
    for (const HeldStage& h : held_stages()) {
        int fresh = ::openat(h.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fresh < 0) fresh = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fresh >= 0) {
            ::dup3(fresh, h.fd, O_CLOEXEC);
            ::close(fresh);
        } else {
            ::close(h.fd);
        }
    }
    held_stages().clear();
    pthread_mutex_unlock(&held_lock);
}

void register_handlers() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // A fork while another thread holds the table would leave the child's
        // copy of the lock held for ever.
        ::pthread_atfork([] { pthread_mutex_lock(&held_lock); }, [] { pthread_mutex_unlock(&held_lock); },
                         give_stages_up_in_child);
        Py_AtExit(let_stages_go_at_exit);
        std::atexit(let_stages_go_at_exit);
    });
}

// The stage folder in the folder held by `at`, opened and noted with no fork
// in between; -1 with errno set when it cannot be opened.
int open_noted(int at) {
    register_handlers();
    pthread_mutex_lock(&held_lock);
    int fd = ::openat(at, kStageFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (fd >= 0) held_stages().push_back(HeldStage{nullptr, fd, at, ::getpid()});
    pthread_mutex_unlock(&held_lock);
    errno = err;
    return fd;
}

void note_held(const StageDir* dir, int fd) {
    pthread_mutex_lock(&held_lock);
    for (HeldStage& h : held_stages())
        if (h.fd == fd && !h.dir) h.dir = dir;
    pthread_mutex_unlock(&held_lock);
}

}  // namespace

void StageDir::close_noted(int fd) {
    // Unlocked before it is closed: a child forked meanwhile shares the
    // description until it gives up its copy, and with it would hold the
    // lock on after this process let go.
    ::flock(fd, LOCK_UN);
    pthread_mutex_lock(&held_lock);
    auto& held = held_stages();
    for (auto h = held.begin(); h != held.end(); ++h)
        if (h->fd == fd) {
            held.erase(h);
            break;
        }
    ::close(fd);
    pthread_mutex_unlock(&held_lock);
}

int StageDir::open(const std::shared_ptr<HeldFolder>& folder, size_t* count, std::shared_ptr<StageDir>* out,
                   bool* about_stage, bool* unmade, bool sweep) {
    *about_stage = false;
    *unmade = false;
    int at = folder->fd();
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open_noted(at);
        if (fd < 0) {
            if (errno == ENOENT) {  // made, or removed meanwhile: made again
                if (::mkdirat(at, kStageFolder, 0777) != 0 && errno != EEXIST) {  // less the umask
                    int err = errno;
                    *about_stage = err != ENOENT;  // ENOENT: the folder itself was removed
                    *unmade = *about_stage;
                    return err;
                }
                continue;
            }
            int err = errno;
            struct stat st;
            bool there = ::fstatat(at, kStageFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (err == ENOTDIR || err == ELOOP || (there && !S_ISDIR(st.st_mode))) {
                *about_stage = true;
                return ENOTDIR;
            }
            // A stage folder there that this user may not open (another's, or
            // without read permission) is what refuses: it names itself.
            *about_stage = there && (err == EACCES || err == EPERM);
            return err;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            close_noted(fd);
            *about_stage = true;
            return EPERM;
        }
        if (sweep && ::flock(fd, LOCK_EX | LOCK_NB) == 0) sweep_copies(fd);
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        // Still the folder of that name (a cleanup may have removed it
        // between the open and the lock): else made again.
        struct stat now;
        if (::fstatat(at, kStageFolder, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            out->reset(new StageDir(fd, folder, count));
            return 0;
        }
        close_noted(fd);
    }
    return EAGAIN;
}

void StageDir::clean(int at) {
    int fd = open_noted(at);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        sweep_copies(fd);
        remove_if_empty(at, fd);
    }
    close_noted(fd);
}

bool StageDir::lock_unused(int at, std::vector<int>* locked) {
    int fd = open_noted(at);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;  // none, or a file or link: no stage
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close_noted(fd);
        return false;
    }
    locked->push_back(fd);
    return true;
}

StageDir::StageDir(int fd, std::shared_ptr<HeldFolder> folder, size_t* count)
    : fd_(fd), folder_(std::move(folder)), count_(count) {
    ++*count_;
    note_held(this, fd_);
}

StageDir::~StageDir() {
    if (folder_->let_go() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) remove_if_empty(folder_->fd(), fd_);
    close_noted(fd_);
    --*count_;
}

bool StageDir::gone() const {
    struct stat st;
    return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

std::string StageDir::path_of(const std::string& folder) {
    return (folder == "/" ? std::string() : folder) + "/" + kStageFolder;
}

}  // namespace qvkit
