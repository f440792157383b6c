// What a download stages its files with, below DownloadStage: the folders it
// holds by descriptor, the stage folder of each mount it writes to, and the
// copies. No Python call is made here. Internal to the kit.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvkit {

// The flags a download opens its folders with: only a folder, never
// through a link; a descriptor that serves for lookups (no read permission
// is needed, as a path would not need it).
#if defined(O_PATH)
inline constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// `path` (a resolved folder) lies at or under `base`.
bool at_or_below(const std::string& path, const std::string& base);

// The mount the file open at `fd` lies on. Two bind mounts of one file system
// share st_dev, yet no file moves or links from one to the other (EXDEV), so
// mounts are told apart by their ids; `st_dev` stands in, marked, only where
// the kernel gives no id.
unsigned long long mount_of(int fd, dev_t dev);
// The same for `name` in the folder held by `at` (statx flags).
unsigned long long mount_at(int at, const char* name, int flags, dev_t dev);

// A copy's name in a stage folder: 16 hex digits drawn from its own inode
// number, and ".part".
std::string copy_name_of(ino_t ino);

// The permission bits a new file gets: 0666 less the process's umask.
mode_t new_file_mode();

class FolderTree;

// A folder a download writes into, held by a descriptor opened from its
// parent's without following a link; its tree counts those it holds.
class HeldFolder {
public:
    HeldFolder(int fd, const struct stat& st, std::string path, unsigned long long mount, std::string home,
               size_t* count, FolderTree* tree);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int fd() const { return fd_; }
    // The folder's resolved path as the download knows it (where it was when opened).
    const std::string& path() const { return path_; }
    // The mount it lies on (see mount_of).
    unsigned long long mount() const { return mount_; }
    // The folder itself, wherever it is reached from (a bind mount shows one folder at two paths).
    std::pair<dev_t, ino_t> id() const { return id_; }
    // Where the stage folder of its mount lies: the highest folder of the
    // download on that mount (the target folder, or the top of a mount below it).
    const std::string& home() const { return home_; }
    // Whether the folder is gone (removed while held).
    bool gone() const;
    // Whether its stage folder goes when the download lets it go (see FolderTree::let_go).
    bool let_go() const;

private:
    int fd_;
    std::pair<dev_t, ino_t> id_;
    std::string path_;
    unsigned long long mount_;
    std::string home_;
    size_t* count_;
    FolderTree* tree_;
};

// The folders a download writes into, held by descriptors: the target
// folder (as resolved at the start) opened then, or made when first needed,
// and held to the end; each folder below it opened from its parent's
// descriptor one level at a time without following a link, a missing one
// made there first. A folder once opened is remembered as it was: found
// again elsewhere than where it stood, or something else in its place, it
// is not taken.
class FolderTree {
public:
    struct Walked {
        std::shared_ptr<HeldFolder> folder;  // the folder, held; null on failure
        int err = 0;
        bool loop = false;      // a link loop stands in the way
        bool replaced = false;  // a link put in a folder's place, or a folder opened before moved or replaced
        std::string at;         // the folder where the walk stopped
        // With `pause`: the folder the first missing one would be made in
        // (nothing made yet, `folder` null).
        std::shared_ptr<HeldFolder> would_make_in;
    };

    explicit FolderTree(std::string base);
    FolderTree(const FolderTree&) = delete;
    FolderTree& operator=(const FolderTree&) = delete;

    // Descriptors held.
    size_t open() const { return open_; }

    // `folder` (a resolved path, at or below the target folder), held while
    // the result is; with `make`, missing folders are made (with `pause`, the
    // walk stops before the first instead, see Walked::would_make_in).
    Walked walk(const std::string& folder, bool make, bool pause = false);

    // Removes each folder the walks made, deepest first, while it is still
    // empty: found from its parent's descriptor as the very folder made
    // (same inode, this user's), never by a path. None goes while another
    // download holds a stage folder above one of them.
    void remove_made();

    // Whether the stage folder of `f` goes when the download lets it go:
    // the target folder's stays to the end (the folder is held to the end,
    // wherever it goes); one of a mount below it goes then.
    bool let_go(const HeldFolder& f) const { return &f != base_dir_.get(); }

    // Whether `path` is held now.
    bool held(const std::string& path) const { return alive(path) != nullptr; }

    // The highest folder opened whose path now leads onto another mount, if any.
    std::optional<std::string> remounted() const;

private:
    Walked walk_once(const std::string& folder, bool make, bool pause);
    std::shared_ptr<HeldFolder> alive(const std::string& path) const;
    std::shared_ptr<HeldFolder> hold(int fd, const std::string& path, const struct stat& st,
                                     const HeldFolder* parent, unsigned long long mount);

    size_t open_ = 0;  // first: outlives every folder below
    std::string base_;
    std::shared_ptr<HeldFolder> base_dir_;  // the target folder, once open: held to the end
    std::map<std::string, std::weak_ptr<HeldFolder>> held_;  // each folder, while held
    struct Seen {
        dev_t dev;
        ino_t ino;
        unsigned long long mount;
    };
    std::map<std::string, Seen> seen_;  // each folder opened, as it was then
    struct Made {
        std::string parent, name;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Made> made_;  // each folder made, in the order made
};

// The stage folder of one mount of a download, in the folder that is its
// home (see HeldFolder::home), opened once from that folder's descriptor
// without following a link and held with a shared lock while a download has
// copies in it: a download that cleans up takes the lock exclusively, so it
// never touches a folder in use. It keeps its folder held.
class StageDir {
public:
    // 0 or an errno; `*about_stage` tells an error of the stage folder itself
    // (a file or link in its place, another owner, or it could not be made),
    // which names that folder; `*unmade` the last of these.
    // With `sweep`, leftovers of killed downloads go first when nobody else
    // holds it.
    static int open(const std::shared_ptr<HeldFolder>& folder, size_t* count, std::shared_ptr<StageDir>* out,
                    bool* about_stage, bool* unmade, bool sweep);

    // Removes what killed downloads left in the stage folder of the folder
    // held by `at`, then the stage folder once empty, unless a running
    // download holds it.
    static void clean(int at);

    // Whether no running download holds the stage folder in the folder held
    // by `at` (or there is none): one there is locked exclusively, its
    // descriptor added to `locked` for the caller to close with close_noted.
    static bool lock_unused(int at, std::vector<int>* locked);

    // Closes a descriptor of a stage folder this process opened: every one is
    // noted while open, so that a child made by fork does not keep its lock.
    static void close_noted(int fd);

    // Let go: the stage folder of a mount below the target folder goes once
    // empty, unless another download holds it; the target folder's goes at
    // the download's end.
    ~StageDir();
    StageDir(const StageDir&) = delete;
    StageDir& operator=(const StageDir&) = delete;

    int fd() const { return fd_; }
    const std::shared_ptr<HeldFolder>& folder() const { return folder_; }
    // The stage folder's path, for the words of an error.
    std::string path() const { return path_of(folder_->path()); }
    // Whether the folder is gone (removed while held): copies can no longer be made there.
    bool gone() const;

    static std::string path_of(const std::string& folder);

private:
    StageDir(int fd, std::shared_ptr<HeldFolder> folder, size_t* count);

    int fd_;
    std::shared_ptr<HeldFolder> folder_;
    size_t* count_;  // the stage folders its download holds
};

// A copy of a downloaded file for a target in `folder`: where the file
// system allows it a file without a name made in that folder, named only for
// its move, in the stage folder of its mount; else made and named in that
// stage folder. Made, named and moved only through the two folders'
// descriptors, which it keeps held.
class StageCopy {
public:
    // Returns null with `*err` set when no copy can be made; `*in_stage`
    // tells an error of the stage folder.
    static std::unique_ptr<StageCopy> make(std::shared_ptr<HeldFolder> folder, std::shared_ptr<StageDir> dir,
                                           bool unnamed, int* err, bool* in_stage);
    ~StageCopy();
    StageCopy(const StageCopy&) = delete;
    StageCopy& operator=(const StageCopy&) = delete;

    int fd() const { return fd_; }
    const StageDir& dir() const { return *dir_; }
    const std::shared_ptr<HeldFolder>& folder() const { return folder_; }

    // An unnamed copy whose stage folder was removed: it is named in another.
    bool needs_new_dir() const { return name_.empty() && dir_->gone(); }
    void reseat(std::shared_ptr<StageDir> dir) { dir_ = std::move(dir); }

    // Moves the copy over `leaf` in its folder (on the same mount); 0 or an
    // errno, `*in_stage` telling one the stage folder gave (it took no name,
    // or lies on another mount). An unnamed copy is named in its stage folder
    // first. Runs without the GIL.
    int place(const std::string& leaf, bool* in_stage);

    // A replaced regular file passes its owner and group (where the process
    // may give them) and its permission bits to the copy, a set-id bit only
    // with the owner or group it stands for; a new file keeps those it was
    // made with. The target is `leaf` in the folder held by `at`, a link
    // there never followed. 0 or an errno.
    int take_over(int at, const std::string& leaf);
    // A write by a process without root clears the set-id bits: given again
    // once the copy is whole, before it is synced. 0 or an errno.
    int give_set_id_bits();

private:
    StageCopy() = default;

    int fd_ = -1;
    std::shared_ptr<HeldFolder> folder_;  // where it goes
    std::shared_ptr<StageDir> dir_;       // where it is named
    std::string name_;  // the copy's name in its stage folder while it has one
    int bits_ = -1;     // the permission bits taken over, or -1
};

}  // namespace qvkit
