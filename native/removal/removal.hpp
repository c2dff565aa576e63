// Removal of user folders, and the other walks over folders a user names (native/removal/removal.cpp).
//
// The backend's folder views and its queue worker remove folders that a user names, on a
// machine where other processes may be changing those folders at the same moment. A path
// string is read again by every call that takes it, so a folder swapped for a link between a
// check and a removal would lead the removal elsewhere. Here a removal starts from one folder
// opened once (the anchor), walks down one component at a time through descriptors without
// following a link, and removes the tree through the descriptor of each folder. It never
// enters a link or another mount (another device, or a bind mount of the same one), holds a
// bounded number of descriptors whatever the depth, and says what it left and why.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks::removal {

namespace py = pybind11;

// A path that cannot be resolved or walked; `code` is the errno that says why (ELOOP for more
// links than the operating system follows, ENAMETOOLONG, EACCES...).
class PathError : public std::runtime_error {
public:
    PathError(int code, const std::string& path);
    int code;
};

// `path` (absolute, or relative to the current folder) resolved as the operating system resolves
// it, as an absolute path: every link followed (at most 40 in all, as the operating system does),
// and a ".." taken after the link before it, so `link/..` is the parent of the link's target.
// Components that do not exist are kept as written, and a ".." after one of them removes it, as
// os.path.realpath does. With `follow_last` false a link in the last component is kept, so that
// the path names the link itself (unless that component is "." or ".."). No recursion.
std::string real_path(const std::string& path, bool follow_last = true);

// The components of an absolute path below "/"; "" and "." are dropped.
std::vector<std::string> components(const std::string& path);

// Whether `path` is `folder` or lies below it, both absolute real paths.
bool same_or_inside(const std::string& path, const std::string& folder);

// Something a removal left in place: its path relative to the removed folder ("" for that
// folder itself), why, and the errno that says it (EBUSY for a mount point, ENOTEMPTY for a
// folder that gained entries, ESTALE for one moved away while it was removed).
struct Left {
    std::string path;
    std::string why;
    int code = 0;
};

enum class Outcome {
    Removed,     // nothing is left
    Missing,     // nothing stood there (or a component on the way is missing or no folder)
    NotFolder,   // a file stands there, and only folders were to be removed
    Link,        // a link stands there or on the way: nothing was followed, nothing removed
    MountPoint,  // the target, or a component on the way that may not be crossed, is a mount
    Partial,     // part of it is left: see `left`
};

struct Report {
    Outcome outcome = Outcome::Missing;
    std::vector<Left> left;  // the first few things left
    std::size_t more = 0;    // how many more were left beyond those
    bool on_the_way = false; // a Link or MountPoint met above the target, not the target itself
};

struct Options {
    bool folders_only = false;              // a file at the end is NotFolder, and stays
    bool cross_mounts_on_the_way = false;   // the components above the target may be mounts
    // A link as the target that leads to something other than a folder is removed itself (never
    // what it leads to), and one that leads nowhere counts as Missing; a link to a folder stays
    // a Link. Without this every link as the target is a Link.
    bool remove_links_to_files = false;
};

// Removes anchor/relative[0]/.../relative[n-1], a folder tree or a file, opening `anchor` once
// and walking every component of `relative` (normal names, at least one) from it. A folder is
// removed depth first through descriptors, iteratively; a mount point met inside is left in
// place. Tests set KS_REMOVAL_GUARD to a folder (a real path): a removal aimed outside it
// then aborts the process before anything is touched. Throws PathError where the anchor or the
// way cannot be opened for another reason than a missing component or a link.
//
// Called with the interpreter held, the walk lets it go while it makes only system calls, and
// takes it back every few thousand entries to run the signal handlers; an exception a handler
// raises ends the walk where it stands (what it removed stays removed) and propagates as
// py::error_already_set. So does list_files, which holds the interpreter to call `visit`.
Report remove_beneath(const std::string& anchor, const std::vector<std::string>& relative, const Options& options);

// Makes the folder anchor/relative[0]/.../relative[n-1] and those missing on the way, walking
// from `anchor` (opened once) without following links; folders already there are no error.
// Throws PathError: ELOOP where a link stands on the way, ENOTDIR or EEXIST where something
// other than a folder does, and what mkdir itself failed with.
void make_beneath(const std::string& anchor, const std::vector<std::string>& relative);

// Every file below the folder `root` (opened following links, as os.walk opens its top), in
// os.walk's top-down order: a folder's files, then its subfolders' one after another. Links to
// folders are not entered, a link to a file counts with its target's size, a link that leads
// nowhere and a folder that cannot be read are skipped. `visit` gets the folder's path relative
// to `root` (its names, in order) and the file's name and size. No recursion, and a bounded
// number of descriptors whatever the depth.
void list_files(const std::string& root,
                const std::function<void(const std::vector<std::string>& folder, const std::string& name,
                                         long long size)>& visit);

// -- the backend's rules (they read tamsel.settings at each call) ----------------------------

// Why the real path `real` is never removed, as the end of a sentence about it (" is the home
// folder; it is not deleted."), or "" when it may be: the root, the home folder or a folder
// holding it, the backend's data folder, its database's folder, the upload root.
std::string kept_reason(const std::string& real);

// Why nothing may be created at the real path `real`, or "": inside the backend's data folder
// or its database's folder.
std::string reserved_reason(const std::string& real);

// Makes the folder `folder` and those missing on the way, as os.makedirs(folder, exist_ok=True)
// would; a folder below the projects' upload root is made from that root through descriptors,
// never through a link: a project's folder swapped for a link does not have the folder made
// wherever it leads. A link on the way raises tamsel.files.paths.PathNotAvailable(shown,
// project_id), as the files routes answer a path outside the project; any other failure the
// OSError the system gave.
void make_upload_folder(py::handle folder, py::handle shown, py::handle project_id);

// -- Python text and file-system bytes ---------------------------------------------------------

std::string fs_bytes(py::handle path);   // os.fsencode(path)
py::object fs_text(const std::string& bytes);   // os.fsdecode(bytes)

}  // namespace ks::removal
