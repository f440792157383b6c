// Listing a folder and examining its entries with plain system calls, so a
// whole folder is read in one go without holding the interpreter.
#include "diskindex.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace diskindex {

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

PathStat stat_path(const std::string& path) {
    PathStat out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        out.err = errno;
        return out;
    }
    out.is_dir = S_ISDIR(st.st_mode);
    out.size = static_cast<long long>(st.st_size);
    out.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    return out;
}

Listing scan_folder(const std::string& folder) {
    Listing out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        out.err = errno;
        return out;
    }
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            out.err = errno;  // 0 at the end of the folder
            break;
        }
        std::string name(ent->d_name);
        if (name == "." || name == "..") continue;
        out.entries.push_back(EntryInfo{std::move(name), false, {}});
    }
    ::closedir(dir);
    if (out.err) {
        out.entries.clear();  // a listing that broke off gives nothing
        return out;
    }
    std::string base = folder;
    if (base.empty() || base.back() != '/') base.push_back('/');
    for (EntryInfo& e : out.entries) {
        std::string full = base + e.name;
        e.readable = readable(full);
        if (e.readable) e.stat = stat_path(full);
    }
    return out;
}

}  // namespace diskindex
