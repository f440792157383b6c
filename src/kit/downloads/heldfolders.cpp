// The folders a download writes into, held by descriptors from the target
// folder down, and the mount each lies on.
#include "filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

namespace qvkit {

bool at_or_below(const std::string& path, const std::string& base) {
    if (base == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, base.size(), base) == 0 && (path.size() == base.size() || path[base.size()] == '/');
}

unsigned long long mount_of(int fd, dev_t dev) { return mount_at(fd, "", AT_EMPTY_PATH, dev); }

unsigned long long mount_at(int at, const char* name, int flags, dev_t dev) {
#if defined(STATX_MNT_ID)
    struct statx sx;
    if (::statx(at, name, flags | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
        return sx.stx_mnt_id;
#endif
#if defined(MAX_HANDLE_SZ)
    // Older kernels give the same id with a file handle (the handle itself is not wanted).
    struct {
        struct file_handle head;
        unsigned char room[MAX_HANDLE_SZ];
    } handle;
    handle.head.handle_bytes = MAX_HANDLE_SZ;
    int id = 0;
    if (::name_to_handle_at(at, name, &handle.head, &id, flags & (AT_EMPTY_PATH | AT_SYMLINK_FOLLOW)) == 0)
        return static_cast<unsigned int>(id);
#endif
    // Marked, so it never equals an id: at worst a mount gets a stage too many.
    return static_cast<unsigned long long>(dev) | (1ULL << 63);
}

HeldFolder::HeldFolder(int fd, const struct stat& st, std::string path, unsigned long long mount, std::string home,
                       size_t* count, FolderTree* tree)
    : fd_(fd), id_(st.st_dev, st.st_ino), path_(std::move(path)), mount_(mount), home_(std::move(home)), count_(count), tree_(tree) {
    ++*count_;
}

HeldFolder::~HeldFolder() {
    ::close(fd_);
    --*count_;
}

bool HeldFolder::gone() const {
    struct stat st;
    return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

bool HeldFolder::let_go() const { return tree_ && tree_->let_go(*this); }

FolderTree::FolderTree(std::string base) : base_(std::move(base)) { walk(base_, false); }

std::shared_ptr<HeldFolder> FolderTree::alive(const std::string& path) const {
    auto found = held_.find(path);
    return found == held_.end() ? nullptr : found->second.lock();
}

// A folder opened at `fd`: its mount's stage lies in the highest folder below
// the target folder on that mount, or in the target folder itself.
std::shared_ptr<HeldFolder> FolderTree::hold(int fd, const std::string& path, const struct stat& st,
                                             const HeldFolder* parent, unsigned long long mount) {
    bool below = path != base_ && at_or_below(path, base_);
    std::string home = below && parent && parent->mount() == mount ? parent->home() : path;
    return std::make_shared<HeldFolder>(fd, st, path, mount, std::move(home), &open_, this);
}

FolderTree::Walked FolderTree::walk(const std::string& folder, bool make, bool pause) {
    for (int attempt = 0;; ++attempt) {
        Walked w = walk_once(folder, make, pause);
        // A folder on the way to a target folder not held yet, removed
        // meanwhile (another download's clean-up): nothing was written
        // through it, so the way is made again.
        if (w.folder || !make || base_dir_ || w.err != ENOENT || w.at == base_ || !at_or_below(base_, w.at) ||
            attempt == 100)
            return w;
    }
}

FolderTree::Walked FolderTree::walk_once(const std::string& folder, bool make, bool pause) {
    Walked w;
    if (auto held = alive(folder)) {
        w.folder = held;
        return w;
    }
    std::shared_ptr<HeldFolder> cur;
    std::string path;
    size_t at;
    if (base_dir_ && at_or_below(folder, base_)) {
        cur = base_dir_;
        path = base_;
        at = base_.size() + (base_ == "/" ? 0 : 1);
    } else {
        // The target folder itself, before it is held: from the root.
        int fd = ::open("/", kFolderFlags);
        if (fd < 0) {
            w.err = errno;
            w.at = "/";
            return w;
        }
        struct stat root{};
        ::fstat(fd, &root);
        cur = hold(fd, "/", root, nullptr, mount_of(fd, root.st_dev));
        path = "/";
        at = 1;
        if (base_ == "/") base_dir_ = cur;
    }
    while (at < folder.size()) {
        size_t slash = folder.find('/', at);
        if (slash == std::string::npos) slash = folder.size();
        std::string part = folder.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        std::string next = (path == "/" ? std::string() : path) + "/" + part;
        if (auto held = alive(next)) {
            cur = held;
            path = next;
            continue;
        }
        const char* name = part.c_str();
        // Above a target folder not held yet, a folder is taken as it is now.
        bool on_way = !base_dir_ && next != base_ && at_or_below(base_, next);
        bool known = !on_way && seen_.count(next) != 0;
        int fd = ::openat(cur->fd(), name, kFolderFlags);
        bool made = false;
        if (fd < 0 && errno == ENOENT && make && !known) {
            if (pause) {
                w.would_make_in = cur;
                w.at = next;
                return w;
            }
            made = ::mkdirat(cur->fd(), name, 0777) == 0;  // less the umask
            if (made || errno == EEXIST) fd = ::openat(cur->fd(), name, kFolderFlags);
        }
        if (fd < 0) {
            w.err = errno;
            w.at = next;
            if (w.err == ENOENT && cur->gone()) {
                w.replaced = true;  // the folder above was removed while held
                w.at = path;
            } else if (w.err == ENOENT) {
                w.replaced = known;
            } else if (w.err == ENOTDIR || w.err == ELOOP) {
                struct stat st, target;
                if (::fstatat(cur->fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    // Resolved at the start, the path had no link here: a loop stays, anything else was put there.
                    w.loop = ::fstatat(cur->fd(), name, &target, 0) != 0 && errno == ELOOP;
                    w.replaced = !w.loop;
                } else {
                    w.replaced = known;
                }
            }
            return w;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            w.err = errno;
            w.at = next;
            ::close(fd);
            return w;
        }
        if (made && st.st_uid == ::geteuid()) made_.push_back({path, part, st.st_dev, st.st_ino});
        auto [was, fresh] = seen_.emplace(next, Seen{st.st_dev, st.st_ino, 0});
        if (!fresh && on_way && (was->second.dev != st.st_dev || was->second.ino != st.st_ino)) {
            was->second = Seen{st.st_dev, st.st_ino, 0};
            fresh = true;
        }
        if (!fresh && (was->second.dev != st.st_dev || was->second.ino != st.st_ino)) {
            ::close(fd);
            w.replaced = true;
            w.at = next;
            return w;
        }
        // A folder found again as it was keeps the mount looked up when first
        // opened: one mounted over meanwhile shows in remounted() at the end.
        cur = hold(fd, next, st, cur.get(), fresh ? mount_of(fd, st.st_dev) : was->second.mount);
        was->second.mount = cur->mount();
        held_[next] = cur;
        path = next;
        if (next == base_ && !base_dir_) base_dir_ = cur;  // held to the end
    }
    w.folder = cur;
    return w;
}

// Another download may be writing into a folder made here while it looks
// empty (its copies have no name yet), or be on its way through it: such a
// download holds the stage folder of its mount, in a folder above, locked
// shared. Each stage folder above a made folder is locked exclusively first;
// one another download holds, or this user cannot lock, leaves them all.
void FolderTree::remove_made() {
    std::set<std::string> above;
    for (const Made& m : made_)
        for (std::string up = m.parent; above.insert(up).second && up != "/";) {
            size_t slash = up.rfind('/');
            up = slash == 0 || slash == std::string::npos ? std::string("/") : up.substr(0, slash);
        }
    std::vector<int> locked;
    std::vector<std::shared_ptr<HeldFolder>> kept;  // each walk from the last
    bool unused = true;
    for (const std::string& up : above) {
        Walked w = walk(up, false);
        if (!w.folder) continue;
        kept.push_back(w.folder);
        if (!(unused = StageDir::lock_unused(w.folder->fd(), &locked))) break;
    }
    for (auto m = made_.rbegin(); unused && m != made_.rend(); ++m) {
        Walked w = walk(m->parent, false);
        struct stat st;
        if (w.folder && ::fstatat(w.folder->fd(), m->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_dev == m->dev && st.st_ino == m->ino && st.st_uid == ::geteuid())
            ::unlinkat(w.folder->fd(), m->name.c_str(), AT_REMOVEDIR);  // refused unless empty
    }
    for (int fd : locked) StageDir::close_noted(fd);
    made_.clear();
}

// Each folder opened, parents first, its path looked up anew without
// following a link at its end. A folder moved on its mount keeps what was
// written to it wherever it went; one whose path now leads onto another
// mount (its own detached, or another mounted over it) was written to out
// of sight.
std::optional<std::string> FolderTree::remounted() const {
    for (const auto& [path, was] : seen_) {
        struct stat st;
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            mount_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st.st_dev) != was.mount)
            return path;
    }
    return std::nullopt;
}

}  // namespace qvkit
