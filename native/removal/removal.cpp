// Removal of user folders through descriptors (see removal.hpp).
#include "removal/removal.hpp"

#include "ks/toolkit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ks::removal {

namespace {

// The operating system's own limit on the links one resolution follows.
constexpr int kMaxLinks = 40;
// Descriptors a walk keeps open at most: deeper folders are reopened through ".." on the way
// back, checked to be the very folder that was left.
constexpr std::size_t kOpenLevels = 48;
// What a report names one by one; the rest is counted.
constexpr std::size_t kMaxLeft = 20;
// Entries a walk goes through between two runs of the signal handlers: a few milliseconds.
constexpr unsigned kEntriesPerCheck = 2048;

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe(int code, const std::string& path) { return path + ": " + std::strerror(code); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Which folder a descriptor is, and on which mount. The mount id tells a bind mount of the
// same device apart; where the operating system cannot give it, the device alone is compared.
struct Ident {
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long mount = 0;
    bool has_mount = false;
};

bool mount_id_from_fdinfo(int fd, unsigned long long& id) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    FILE* file = std::fopen(name, "re");
    if (!file) return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, file)) {
        if (std::sscanf(line, "mnt_id: %llu", &id) == 1) {
            found = true;
            break;
        }
    }
    std::fclose(file);
    return found;
}

bool identify(int fd, Ident& out) {
#ifdef STATX_MNT_ID
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0) {
        out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        out.ino = sx.stx_ino;
        out.has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
        out.mount = sx.stx_mnt_id;
        if (!out.has_mount) out.has_mount = mount_id_from_fdinfo(fd, out.mount);
        return true;
    }
#endif
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.has_mount = mount_id_from_fdinfo(fd, out.mount);
    return true;
}

bool same_mount(const Ident& a, const Ident& b) {
    if (a.dev != b.dev) return false;
    return !(a.has_mount && b.has_mount) || a.mount == b.mount;
}

bool same_folder(const Ident& a, const Ident& b) { return a.dev == b.dev && a.ino == b.ino; }

// The names in the folder `fd` with their types (DT_UNKNOWN where the file system does not say).
bool read_names(int fd, std::vector<std::pair<std::string, unsigned char>>& out, int& error) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        error = errno;
        return false;
    }
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        error = errno;
        ::close(copy);
        return false;
    }
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) {
            out.emplace_back(name, entry->d_type);
        }
        errno = 0;
    }
    error = errno;
    ::closedir(dir);
    return error == 0;
}

// A walk makes only system calls, and lets the interpreter go meanwhile: the process's other
// threads run, where they would otherwise stall for the whole walk. Every kEntriesPerCheck
// entries it takes the interpreter back for a moment to run the signal handlers (the request
// time limit's among them), whose exception ends the walk as it would end a Python loop.
class Unlocked {
public:
    Unlocked() : held_(PyGILState_Check() != 0) {
        if (held_) saved_ = PyEval_SaveThread();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() {
        if (saved_) PyEval_RestoreThread(saved_);
    }

    void tick() {
        if (++entries_ < kEntriesPerCheck) return;
        entries_ = 0;
        locked([] {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        });
    }

    // Runs `f` with the interpreter held. Should it throw, the interpreter stays held, as the
    // caller of the walk expects it to be when the exception reaches it.
    template <class F>
    void locked(F&& f) {
        if (!held_) {
            py::gil_scoped_acquire gil;
            f();
            return;
        }
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
        f();
        saved_ = PyEval_SaveThread();
    }

private:
    bool held_;
    PyThreadState* saved_ = nullptr;
    unsigned entries_ = 0;
};

// One folder of a walk: its descriptor (closed, -1, while the walk is deeper than kOpenLevels
// below it), its identity, its name in its parent and the subfolders still to visit.
struct Frame {
    Fd fd;
    Ident id;
    std::string name;
    std::vector<std::string> subdirs;
    std::size_t next = 0;
};

// A depth-first walk over a folder tree: the subclass handles a folder's entries when the walk
// enters it (`enter` fills `subdirs`) and the folder when the walk leaves it.
class Walk {
public:
    virtual ~Walk() = default;

    // Walks the tree whose top folder is `top` (open for reading). False when it stopped early
    // because a folder on the way back was no longer where the walk had left it.
    bool run(Fd top, const Ident& top_id, const std::string& name) {
        Unlocked unlocked;
        unlocked_ = &unlocked;
        struct Forget {
            Walk& walk;
            ~Forget() {
                walk.unlocked_ = nullptr;
                walk.stack_.clear();  // an exception leaves the walk's folders: they are closed here
            }
        } forget{*this};
        stack_.clear();
        stack_.push_back(Frame{std::move(top), top_id, name, {}, 0});
        enter(stack_.back());
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            if (frame.next < frame.subdirs.size()) {
                tick();
                std::string sub = frame.subdirs[frame.next++];
                Fd child(::openat(frame.fd.get(), sub.c_str(), kReadFlags));
                if (!child) {
                    not_entered(frame, sub, errno);
                    continue;
                }
                Ident id;
                if (!identify(child.get(), id)) {
                    not_entered(frame, sub, errno);
                    continue;
                }
                if (!may_enter(frame, sub, id)) continue;
                stack_.push_back(Frame{std::move(child), id, sub, {}, 0});
                if (stack_.size() > kOpenLevels) stack_[stack_.size() - 1 - kOpenLevels].fd.reset();
                enter(stack_.back());
                continue;
            }
            if (stack_.size() == 1) {
                stack_.clear();
                return true;
            }
            Frame& parent = stack_[stack_.size() - 2];
            if (!parent.fd) {
                Fd up(::openat(frame.fd.get(), "..", kReadFlags));
                Ident id;
                if (!up || !identify(up.get(), id) || !same_folder(id, parent.id)) {
                    stack_.pop_back();
                    moved(where_parent());
                    stack_.clear();
                    return false;
                }
                parent.fd = std::move(up);
            }
            Frame done = std::move(stack_.back());
            stack_.pop_back();
            done.fd.reset();
            leave(stack_.back(), done);
        }
        return true;
    }

protected:
    virtual void enter(Frame& frame) = 0;
    virtual bool may_enter(Frame&, const std::string&, const Ident&) { return true; }
    virtual void not_entered(Frame&, const std::string&, int) {}
    virtual void leave(Frame&, Frame&) {}
    virtual void moved(const std::string&) {}

    // The path of `name` in the current folder, relative to the top folder.
    std::string where(const std::string& name) const {
        std::string path;
        for (std::size_t i = 1; i < stack_.size(); ++i) path += stack_[i].name + "/";
        return path + name;
    }
    std::string where_parent() const {
        std::string path = where("");
        return path.empty() ? path : path.substr(0, path.size() - 1);
    }
    const std::vector<Frame>& frames() const { return stack_; }

    // Counts an entry (see Unlocked); may throw py::error_already_set from a signal handler.
    void tick() { unlocked_->tick(); }
    template <class F>
    void locked(F&& f) {
        unlocked_->locked(std::forward<F>(f));
    }

private:
    std::vector<Frame> stack_;
    Unlocked* unlocked_ = nullptr;
};

class TreeRemoval : public Walk {
public:
    explicit TreeRemoval(Report& report) : report_(report) {}

    std::size_t left_count() const { return report_.left.size() + report_.more; }

    void leave_in_place(const std::string& path, const std::string& why, int code) {
        if (report_.left.size() < kMaxLeft) {
            report_.left.push_back(Left{path, why, code});
        } else {
            ++report_.more;
        }
    }

protected:
    void enter(Frame& frame) override {
        frame_left_.push_back(left_count());
        std::vector<std::pair<std::string, unsigned char>> names;
        int error = 0;
        if (!read_names(frame.fd.get(), names, error)) {
            leave_in_place(where_parent(), std::strerror(error), error);
            return;
        }
        for (auto& [name, type] : names) {
            tick();
            if (type == DT_DIR) {
                frame.subdirs.push_back(std::move(name));
                continue;
            }
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(frame.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    error = errno;
                    if (error != ENOENT) leave_in_place(where(name), std::strerror(error), error);
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    frame.subdirs.push_back(std::move(name));
                    continue;
                }
            }
            if (::unlinkat(frame.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
            error = errno;
            if (error == EISDIR) {  // a folder now: it is walked like the others
                frame.subdirs.push_back(std::move(name));
                continue;
            }
            leave_in_place(where(name), std::strerror(error), error);
        }
    }

    void not_entered(Frame& frame, const std::string& sub, int error) override {
        if (error == ENOENT) return;
        if (error == ENOTDIR || error == ELOOP) {
            // No folder any more (a link or a file took its place): the name goes, never what
            // a link leads to.
            if (::unlinkat(frame.fd.get(), sub.c_str(), 0) == 0 || errno == ENOENT) return;
            error = errno;
        }
        leave_in_place(where(sub), std::strerror(error), error);
    }

    bool may_enter(Frame&, const std::string& sub, const Ident& id) override {
        if (same_mount(id, frames().front().id)) return true;
        leave_in_place(where(sub), "a mount point; it is left in place", EBUSY);
        return false;
    }

    void leave(Frame& parent, Frame& done) override {
        std::size_t before = frame_left_.back();
        frame_left_.pop_back();
        if (::unlinkat(parent.fd.get(), done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        int error = errno;
        // A folder that keeps what was left inside it is no news; one that gained entries is.
        if ((error == ENOTEMPTY || error == EEXIST) && left_count() > before) return;
        std::string path = where(done.name);
        if (error == ENOTEMPTY || error == EEXIST) {
            leave_in_place(path, "new entries appeared while it was being removed", ENOTEMPTY);
        } else {
            leave_in_place(path, std::strerror(error), error);
        }
    }

    void moved(const std::string& path) override {
        leave_in_place(path, "it was moved while it was being removed; the rest is left in place", ESTALE);
    }

private:
    Report& report_;
    std::vector<std::size_t> frame_left_;
};

class FileListing : public Walk {
public:
    using Visit = std::function<void(const std::vector<std::string>&, const std::string&, long long)>;
    explicit FileListing(const Visit& visit) : visit_(visit) {}

protected:
    void enter(Frame& frame) override {
        std::vector<std::pair<std::string, unsigned char>> names;
        int error = 0;
        if (!read_names(frame.fd.get(), names, error)) return;  // os.walk skips what it cannot read
        std::vector<std::pair<std::string, long long>> files;
        for (auto& [name, type] : names) {
            tick();
            struct stat st;
            if (type == DT_DIR) {
                frame.subdirs.push_back(std::move(name));
                continue;
            }
            if (::fstatat(frame.fd.get(), name.c_str(), &st, 0) != 0) {
                // A link that leads nowhere: os.walk counts it a file, whose size no one can read.
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                // A folder, or a link to one, which is not entered.
                if (type == DT_UNKNOWN &&
                    ::fstatat(frame.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    frame.subdirs.push_back(std::move(name));
                }
                continue;
            }
            files.emplace_back(std::move(name), static_cast<long long>(st.st_size));
        }
        folder_.clear();
        for (std::size_t i = 1; i < frames().size(); ++i) folder_.push_back(frames()[i].name);
        locked([&] {
            for (auto& [name, size] : files) visit_(folder_, name, size);
        });
    }

private:
    const Visit& visit_;
    std::vector<std::string> folder_;
};

std::string join(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

}  // namespace

PathError::PathError(int code, const std::string& path) : std::runtime_error(describe(code, path)), code(code) {}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

bool same_or_inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

std::string real_path(const std::string& path, bool follow_last) {
    // A NUL would end the C string early, naming another file.
    if (path.find('\0') != std::string::npos) throw PathError(EINVAL, path.substr(0, path.find('\0')));
    std::vector<std::string> done;
    if (path.empty() || path[0] != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) throw PathError(errno, ".");
        done = components(cwd.get());
    }
    std::deque<std::string> todo;
    for (auto& part : components(path)) todo.push_back(std::move(part));
    int links = 0;
    bool missing = false;
    std::string candidate;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        if (missing) {
            done.push_back(std::move(part));
            continue;
        }
        candidate = join(done);
        if (candidate.size() > 1) candidate += "/";
        candidate += part;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            int error = errno;
            if (error != ENOENT && error != ENOTDIR) throw PathError(error, candidate);
            missing = true;
            done.push_back(std::move(part));
            continue;
        }
        if (!S_ISLNK(st.st_mode) || (!follow_last && todo.empty())) {
            done.push_back(std::move(part));
            continue;
        }
        if (++links > kMaxLinks) throw PathError(ELOOP, path);
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t length;
        while ((length = ::readlink(candidate.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<std::size_t>(length) >= target.size()) {
            target.resize(target.size() * 2);
        }
        if (length < 0) {
            int error = errno;
            if (error == EINVAL) {  // no link any more: taken as it stands now
                done.push_back(std::move(part));
                continue;
            }
            if (error != ENOENT && error != ENOTDIR) throw PathError(error, candidate);
            missing = true;
            done.push_back(std::move(part));
            continue;
        }
        std::string text(target.data(), static_cast<std::size_t>(length));
        if (!text.empty() && text[0] == '/') done.clear();
        std::vector<std::string> parts = components(text);
        // A trailing ".." of the target is kept (components drops only "" and ".").
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
    }
    return join(done);
}

namespace {

// The tests' guard: with KS_REMOVAL_GUARD naming a folder, a removal aimed anywhere else ends
// the process before anything is touched. A refusal could pass unseen where one is expected;
// a crash cannot.
void check_guard(const std::string& target) {
    const char* guard = std::getenv("KS_REMOVAL_GUARD");
    if (!guard || !*guard || same_or_inside(target, guard)) return;
    std::fprintf(stderr, "KS_REMOVAL_GUARD: a removal was aimed outside %s: %s\n", guard, target.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

Report remove_beneath(const std::string& anchor, const std::vector<std::string>& relative, const Options& options) {
    Report report;
    if (relative.empty()) throw PathError(EINVAL, anchor);
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string("/\0", 2)) != std::string::npos) {
            throw PathError(EINVAL, part);
        }
    }
    std::string target = anchor == "/" ? "" : anchor;
    for (const auto& part : relative) target += "/" + part;
    check_guard(target);
    Fd here(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) {
        if (errno == ENOENT) return report;
        throw PathError(errno, anchor);
    }
    Ident here_id;
    if (!identify(here.get(), here_id)) throw PathError(errno, anchor);

    auto classify = [&](int fd, const std::string& name, int error) -> Outcome {
        if (error == ENOENT) return Outcome::Missing;
        if (error != ENOTDIR && error != ELOOP) throw PathError(error, name);
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return Outcome::Link;
        return Outcome::Missing;
    };

    for (std::size_t i = 0; i + 1 < relative.size(); ++i) {
        Fd next(::openat(here.get(), relative[i].c_str(), kPathFlags));
        if (!next) {
            report.outcome = classify(here.get(), relative[i], errno);
            report.on_the_way = true;
            return report;
        }
        Ident next_id;
        if (!identify(next.get(), next_id)) throw PathError(errno, relative[i]);
        if (!options.cross_mounts_on_the_way && !same_mount(next_id, here_id)) {
            report.outcome = Outcome::MountPoint;
            report.on_the_way = true;
            return report;
        }
        here = std::move(next);
        here_id = next_id;
    }

    const std::string& name = relative.back();
    struct stat st;
    if (::fstatat(here.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report.outcome = classify(here.get(), name, errno);
        return report;
    }
    if (S_ISLNK(st.st_mode)) {
        report.outcome = Outcome::Link;
        struct stat target;
        if (!options.remove_links_to_files) return report;
        if (::fstatat(here.get(), name.c_str(), &target, 0) != 0) {
            report.outcome = Outcome::Missing;  // a link that leads nowhere is neither file nor folder
            return report;
        }
        if (S_ISDIR(target.st_mode)) return report;
        // The link goes, never what it leads to (unlinkat follows no link).
        if (::unlinkat(here.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
            report.outcome = Outcome::Removed;
            return report;
        }
        int error = errno;
        report.outcome = Outcome::Partial;
        report.left.push_back(Left{"", std::strerror(error), error});
        return report;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (options.folders_only) {
            report.outcome = Outcome::NotFolder;
            return report;
        }
        if (::unlinkat(here.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
            report.outcome = Outcome::Removed;
            return report;
        }
        int error = errno;
        if (error != EISDIR) {
            report.outcome = Outcome::Partial;
            report.left.push_back(Left{"", std::strerror(error), error});
            return report;
        }
    }

    Fd top(::openat(here.get(), name.c_str(), kReadFlags));
    if (!top) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
            report.outcome = classify(here.get(), name, error);
            return report;
        }
        report.outcome = Outcome::Partial;
        report.left.push_back(Left{"", std::strerror(error), error});
        return report;
    }
    Ident top_id;
    if (!identify(top.get(), top_id)) throw PathError(errno, name);
    if (!same_mount(top_id, here_id)) {
        report.outcome = Outcome::MountPoint;
        return report;
    }

    TreeRemoval removal(report);
    bool whole = removal.run(std::move(top), top_id, name);
    if (whole && ::unlinkat(here.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        int error = errno;
        if (!((error == ENOTEMPTY || error == EEXIST) && removal.left_count() > 0)) {
            if (error == ENOTEMPTY || error == EEXIST) {
                removal.leave_in_place("", "new entries appeared while it was being removed", ENOTEMPTY);
            } else {
                removal.leave_in_place("", std::strerror(error), error);
            }
        }
    }
    report.outcome = removal.left_count() > 0 ? Outcome::Partial : Outcome::Removed;
    return report;
}

void make_beneath(const std::string& anchor, const std::vector<std::string>& relative) {
    Fd here(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) throw PathError(errno, anchor);
    std::string made = anchor;
    for (const auto& part : relative) {
        made += "/" + part;
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
            throw PathError(EINVAL, made);
        }
        Fd next(::openat(here.get(), part.c_str(), kPathFlags));
        if (!next && errno == ENOENT) {
            if (::mkdirat(here.get(), part.c_str(), 0777) != 0 && errno != EEXIST) throw PathError(errno, made);
            next = Fd(::openat(here.get(), part.c_str(), kPathFlags));
        }
        if (!next) {
            int error = errno;
            struct stat st;
            // A link, or a folder again by now: it is being swapped, and is taken for the link.
            if (error == ENOTDIR && (::fstatat(here.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                                     S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
                error = ELOOP;
            }
            throw PathError(error, made);
        }
        here = std::move(next);
    }
}

void list_files(const std::string& root,
                const std::function<void(const std::vector<std::string>&, const std::string&, long long)>& visit) {
    if (root.find('\0') != std::string::npos) return;
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    Ident id;
    if (!identify(top.get(), id)) return;
    FileListing listing(visit);
    listing.run(std::move(top), id, "");
}

// -- the backend's rules ------------------------------------------------------------------------

namespace {

py::object settings() { return import_module("tamsel.settings"); }

std::string real_of(py::handle path) { return real_path(fs_bytes(path)); }

// The file SQLite opens for the database name `name` (bytes), as written: "" for a database in
// memory or a temporary one. A URI ("file:...", which Django lets SQLite read as one) names its
// file by its path, percent-encoded.
std::string database_file(const std::string& name) {
    if (name.empty() || name == ":memory:") return "";
    if (name.compare(0, 5, "file:") != 0) return name;
    py::object parse = import_module("urllib.parse");
    py::object parts = parse.attr("urlsplit")(py::bytes(name));
    py::object query = parse.attr("parse_qs")(parts.attr("query"));
    if (ks::truthy(query.attr("get")(py::bytes("mode"), py::list()).attr("__contains__")(py::bytes("memory")))) return "";
    std::string file = parse.attr("unquote_to_bytes")(parts.attr("path")).cast<std::string>();
    return file == ":memory:" ? "" : file;
}

// The backend's own folders: (real path, what it is). The database's folder in whatever form its
// name takes: relative names are read against the current folder, as SQLite reads them, and a
// database file that is a link keeps the folder of the file it leads to as well.
std::vector<std::pair<std::string, const char*>> backend_folders(bool with_upload_root) {
    py::object s = settings();
    std::vector<std::pair<std::string, const char*>> folders;
    folders.emplace_back(real_of(s.attr("DATA_DIR")), "the backend's data folder");
    py::object database = s.attr("DATABASES")["default"]["NAME"];
    std::string file = database.is_none() ? "" : database_file(fs_bytes(database));
    if (!file.empty()) {
        std::size_t slash = file.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        const char* what = "the folder of the backend's database";
        folders.emplace_back(real_path(folder), what);
        std::string real_file = real_path(file);
        std::string real_folder = real_file.substr(0, std::max<std::size_t>(real_file.rfind('/'), 1));
        if (real_folder != folders.back().first) folders.emplace_back(real_folder, what);
    }
    if (with_upload_root) folders.emplace_back(real_of(s.attr("FILE_UPLOAD_ROOT")), "the root of the projects' upload folders");
    return folders;
}

}  // namespace

std::string kept_reason(const std::string& real) {
    if (real == "/") return " is the root of the file system; it is not deleted.";
    py::object home = import_module("os").attr("path").attr("expanduser")("~");
    std::vector<std::pair<std::string, const char*>> kept;
    kept.emplace_back(real_of(home), "the home folder");
    for (auto& folder : backend_folders(true)) kept.push_back(std::move(folder));
    for (const auto& [folder, what] : kept) {
        if (!same_or_inside(folder, real)) continue;
        return std::string(folder == real ? " is " : " holds ") + what + "; it is not deleted.";
    }
    return "";
}

std::string reserved_reason(const std::string& real) {
    for (const auto& [folder, what] : backend_folders(false)) {
        if (same_or_inside(real, folder)) {
            return std::string(folder == real ? " is " : " lies inside ") + what + "; nothing is created there.";
        }
    }
    return "";
}

namespace {

void make_upload_folder_below_root(py::handle folder) {
    py::object root = settings().attr("FILE_UPLOAD_ROOT");
    py::object os = import_module("os");
    std::vector<std::string> parts = components(fs_bytes(folder));
    std::vector<std::string> root_parts = components(fs_bytes(root));
    bool below = ks::truthy(os.attr("path").attr("isabs")(folder)) && parts.size() > root_parts.size() &&
                 std::equal(root_parts.begin(), root_parts.end(), parts.begin());
    if (!below) {
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
        return;
    }
    // The root is the installation's own setting (a real path), made as it is named.
    os.attr("makedirs")(root, py::arg("exist_ok") = true);
    make_beneath(fs_bytes(root),
                 std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end()));
}

}  // namespace

void make_upload_folder(py::handle folder, py::handle shown, py::handle project_id) {
    try {
        make_upload_folder_below_root(folder);
    } catch (const PathError& err) {
        if (err.code == ELOOP) ks::raise(ks::import_from("tamsel.files.paths", "PathNotAvailable")(shown, project_id));
        ks::raise(py::handle(PyExc_OSError)(err.code, std::strerror(err.code), folder));
    }
}

std::string fs_bytes(py::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::object fs_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace ks::removal
