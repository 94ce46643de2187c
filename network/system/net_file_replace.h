// Replaces a file whole or not at all. The new contents go to a temporary file that this object
// creates new in the target's directory (O_CREAT | O_EXCL | O_NOFOLLOW: never a name that is
// already there, never through a link); commit syncs the data, renames the temporary file over
// the target and syncs the directory, so that after a power cut the target holds either its
// old contents or the new ones. Anything else removes the temporary file, and only a file this
// object created: whatever stood at a name before is left as it was.
//
// Who calls what: one thread at a time (the owner, or a connection thread the owner hands it
// to while no other thread uses it). remove_unfinished may be called from a signal handler.
#pragma once

#include <stddef.h>
#include <sys/types.h>

class net_file_replace {
public:
    static constexpr int name_capacity = 4096;  // characters of a target name, NUL included

    net_file_replace() = default;
    // Removes a temporary file still unfinished.
    ~net_file_replace();
    net_file_replace(const net_file_replace &) = delete;
    net_file_replace &operator=(const net_file_replace &) = delete;

    // Creates a temporary file under a new name of its own, "<target>.<6 random characters>.tmp",
    // with `mode` (the process's umask applies). false, with the reason in failure(), when the
    // name does not fit or no file could be created. An unfinished file of an earlier call is
    // removed first.
    bool create_beside(const char *target, mode_t mode);
    // The same under the name `temporary`, which the caller's format fixes. Anything already
    // there (a file, a link, a directory) is left as it is and the result is false, with the
    // reason in failure().
    bool create_named(const char *target, const char *temporary, mode_t mode);
    // Appends all `n` bytes; false (the reason in failure()) when they could not all be written.
    bool write(const void *bytes, size_t n);
    // Syncs and closes the temporary file: every byte written is on the disk. false, with the
    // reason in failure(), when not (the temporary file is removed then).
    bool finish_writing();
    // Finishes writing when that is not done yet, renames the temporary file over the target,
    // then syncs the target's directory. true when the target now holds the new contents and
    // they are on the disk. false, with the reason in failure(): before the rename, the
    // temporary file is removed and the target is as it was; after it (only the directory's
    // sync failed), the target holds the new contents but they may not survive a power cut.
    bool commit();
    // Removes the unfinished temporary file, if any; the target stays as it was.
    void discard();

    // true from a create until the temporary file is committed or removed.
    bool is_open() const { return created; }
    // The temporary file's name; "" before the first create.
    const char *temporary_name() const { return temporary; }
    // "cannot create x.tmp: File exists"; "" when nothing failed.
    const char *failure() const { return failure_text; }
    // The errno of the last failure (EEXIST: something was in the way); 0 for a failure without
    // one (a name refused, the temporary file replaced by someone else) and when none failed.
    int error() const { return failure_errno; }
    // Logs the last failure as an error report of `source` at `line`: with the errno's text
    // where it has one, else with failure().
    void report_failure(const char *source, int line) const;

    // For a handler of a signal that ends the program: removes every temporary file that is
    // still unfinished (created by this process and not yet committed or discarded). Uses only
    // calls that are safe in a signal handler.
    static void remove_unfinished();

private:
    bool create(const char *target, const char *name, mode_t mode);
    bool open_new(mode_t mode);
    bool is_still_ours() const;
    void remove_ours();
    void fail(const char *what, const char *name, int error);
    void track(bool unfinished);

    int fd = -1;
    bool created = false;  // the temporary file is ours and not yet renamed or removed
    dev_t device = 0;      // of the temporary file, to know it is still ours by its name
    ino_t inode = 0;
    char target[name_capacity] = "";
    char temporary[name_capacity + 16] = "";
    char failure_text[name_capacity + 160] = "";
    int failure_errno = 0;
};
