// A set of files written together into one folder: the maps and grids of an
// erosion, the four images of a map export. The new files are written into a
// staging folder of their own and take their place only once every one of
// them is complete and on disk, so that a failure, a kill or an interrupt at
// any moment leaves either the whole earlier set or the whole new set, never
// a mixture and never a partial file.
//
// How the new set takes its place:
// - Replace, folder missing: the staging folder beside it is renamed to it.
// - Replace, folder holding nothing but files of the set: the staging folder
//   beside it and the folder swap names in one exchange; the earlier set is
//   then removed under the staging name.
// - Replace, folder shared with other files (or no exchange on the file
//   system, a folder whose parent may not be written, a mount point): the
//   staging folder lies inside the folder; when it is complete a list of the
//   new names is stored in it, then the files are moved in one by one and the
//   earlier files that the new set does not have are removed. A run killed
//   during those renames leaves the list behind; the next run of the kind
//   completes the move before anything else.
// - Add (a map export, whose names must not be taken): the staging folder lies
//   inside the folder; the files are linked under their names, which must
//   still be free, and the staging folder goes last. An unfinished link phase
//   is completed, or taken back when a name was taken meanwhile, by the next
//   run.
//
// A staging folder is named .NAME.TAG-staging.PID.K beside the folder or
// .TAG-staging.PID.K inside it. A run holds a lock on its own staging folder;
// the leftovers that a later run cleans are unlocked folders of its own tag,
// of which it removes only files of the set, its list and the temporary files
// of the replacing writes.
//
// One writer per folder: a Replace set locks the lock file .vantrel.lock in
// the folder (made, with its parents, when missing) from before the caller
// looks at what the folder holds until the commit; a second set is refused at
// once. The lock file goes when the lock is given up, and so does a folder
// that the lock made and that still holds nothing.
//
// Readers of a folder call settle first: it waits for a move in progress
// and completes one that a killed run left, so that no reader sees a mixture.
// The moves of a commit run under a lock on the folder itself, which settle
// shares.
//
// A replaced file's permissions (and owner, where the system lets a process
// give them) pass to the file that replaces it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vantrel {

class OutputSet {
public:
    enum class Mode { Replace, Add };
    // isMember tells the file names that belong to a set of this kind.
    using Membership = std::function<bool(const std::string& name)>;

    OutputSet(std::string folder, std::string tag, Membership isMember, Mode mode);
    // Discards a set that was begun and not committed.
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Takes the folder's writer lock (Replace mode; begin takes it too),
    // making the folder when missing. Refused at once when another set holds
    // it; error then names the folder.
    bool lock(std::string* error);

    // For readers of folder: waits for a commit in progress and completes a
    // move of a replaced set that a killed run left unfinished.
    static void settle(const std::string& folder);
    // The same for the folder that holds file.
    static void settleFolderOf(const std::string& file);

    // Async-signal-safe: removes the lock file and the folders that the lock
    // of this process made, when they hold nothing else. For a program that
    // ends at once on a signal.
    static void removeLockNow();

    // Completes or removes what killed runs of this tag left in and beside
    // the folder. Runs before anything is read from the folder; begin calls
    // it too.
    void recover();

    // Whether the folder can take a set: it is a folder, or it is missing and
    // (in Replace mode) can be made. On failure error names it and says why.
    bool checkFolder(std::string* error) const;

    // Makes the staging folder (and, in Replace mode, the missing parents of
    // the folder). On failure error names the folder and says why.
    bool begin(std::string* error);

    // Where the file of the set with this name is to be written.
    std::string stagingPath(const std::string& name) const;
    // The folder as given, for messages: folder/name.
    std::string finalPath(const std::string& name) const;

    // Puts the files written into the staging folder in their place, after
    // syncing every one. On failure the earlier set is kept, the new one
    // removed, and error names the file or folder and says why.
    bool commit(std::string* error);

    // Removes the staging folder and everything written into it. The lock
    // stays until the set is destroyed.
    void discard();

    // After commit: the names of the new set, sorted.
    const std::vector<std::string>& names() const { return placed; }

private:
    bool commitLocked(std::string* error);
    bool commitByRenames(std::string* error);
    bool commitByLinks(std::string* error);
    void undoLinks(const std::vector<std::string>& linked);
    bool writeList(const std::vector<std::string>& list, std::string* error);
    void unlock();

    std::string shown;  // the folder as the caller named it
    std::string folder; // the folder, links resolved
    std::string tag;
    Membership isMember;
    Mode mode;

    std::string staging; // empty when no set was begun
    int stagingLock = -1;
    int writerLock = -1;                  // the folder's lock file
    int stagingWriterLock = -1;           // the staging folder's, once it becomes the folder
    bool beside = false;                  // staging beside the folder, not inside
    std::vector<std::string> foldersMade; // by lock, deepest last
    std::vector<std::string> placed;
};

} // namespace vantrel
