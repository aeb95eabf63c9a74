#include "tallyhawk/data/change_watcher.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tallyhawk::data {

namespace {

#if defined(__linux__)
// What a writer of logs does to a directory or the files in it. Opening, reading and closing
// unwritten are left out: the reads the answers save would count otherwise.
constexpr std::uint32_t WATCHED_EVENTS = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                         IN_ONLYDIR;

int open_queue() {
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

bool on_file_system_changed_elsewhere(const std::string& directory) {
    struct statfs info {};
    return ::statfs(directory.c_str(), &info) == 0 &&
           changes_elsewhere(static_cast<std::uint64_t>(info.f_type));
}
#else
int open_queue() {
    return -1;
}
#endif

}  // namespace

ChangeWatcher::ChangeWatcher(std::chrono::steady_clock::duration recheck)
    : m_queue(open_queue()), m_recheck(recheck) {}

ChangeWatcher::~ChangeWatcher() {
#if defined(__linux__)
    if (m_queue >= 0) {
        ::close(m_queue);
    }
#endif
}

void ChangeWatcher::watch(const std::vector<std::filesystem::path>& directories) {
#if defined(__linux__)
    if (m_queue < 0) {
        return;
    }
    for (const std::filesystem::path& directory : directories) {
        std::string path = directory.string();
        if (m_watched.contains(path)) {
            continue;
        }
        // A directory that cannot be watched (gone, unreadable, the system's limit reached)
        // is tried again after the next full look.
        m_dirty = true;
        m_remote = m_remote || on_file_system_changed_elsewhere(path);
        const int watch = ::inotify_add_watch(m_queue, path.c_str(), WATCHED_EVENTS);
        if (watch >= 0) {
            m_paths[watch].push_back(path);
            m_watched.insert(std::move(path));
        }
    }
#else
    (void)directories;
#endif
}

ChangeWatcher::Changes ChangeWatcher::changes() {
    drain();
    const auto now = std::chrono::steady_clock::now();
    Changes changes;
    if (m_dirty || m_remote || m_queue < 0 || m_paths.empty() || now - m_last_yes >= m_recheck) {
        m_dirty = false;
        m_last_yes = now;
    } else if (!m_written.empty()) {
        changes.written.assign(m_written.begin(), m_written.end());
    } else {
        changes.anything = false;
    }
    m_written.clear();
    return changes;
}

void ChangeWatcher::note(int watch, std::uint32_t mask, const char* name) {
#if defined(__linux__)
    const auto found = m_paths.find(watch);
    const bool file_written = (mask & ~(IN_MODIFY | IN_ATTRIB)) == 0 && name != nullptr &&
                              *name != '\0' && found != m_paths.end();
    if (file_written) {
        for (const std::string& directory : found->second) {  // each name it was listed by
            m_written.insert((std::filesystem::path(directory) / name).string());
        }
    } else {
        m_dirty = true;
    }
#else
    (void)watch;
    (void)mask;
    (void)name;
#endif
}

void ChangeWatcher::forget(int watch) {
    const auto found = m_paths.find(watch);
    if (found == m_paths.end()) {
        return;
    }
    for (const std::string& path : found->second) {
        m_watched.erase(path);
    }
    m_paths.erase(found);
}

void ChangeWatcher::drain() {
#if defined(__linux__)
    if (m_queue < 0) {
        return;
    }
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
        const ssize_t got = ::read(m_queue, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return;  // nothing more (EAGAIN), or a queue that no longer reads
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_IGNORED) != 0) {
                forget(event->wd);  // its directory's end was told, or the watch was dropped
                continue;
            }
            note(event->wd, event->mask, event->len > 0 ? event->name : nullptr);
            // A directory moved elsewhere keeps its watch under a name it no longer has:
            // dropped, so that the name is watched anew if it comes back.
            if ((event->mask & IN_MOVE_SELF) != 0) {
                ::inotify_rm_watch(m_queue, event->wd);
                forget(event->wd);
            }
        }
    }
#endif
}

bool changes_elsewhere(std::uint64_t file_system_type) {
    // The magic numbers of linux/magic.h and the file systems' own sources.
    constexpr std::uint64_t REMOTE[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x65735546,  // FUSE (sshfs, rclone, ...)
        0x01021997,  // 9P (virtual machines' shared folders)
        0x00C36400,  // Ceph
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
        0x564C,      // NCP
        0x47504653,  // GPFS
        0x0BD00BD0,  // Lustre
        0x786F4256,  // VirtualBox shared folders
    };
    return std::find(std::begin(REMOTE), std::end(REMOTE), file_system_type) != std::end(REMOTE);
}

}  // namespace tallyhawk::data
