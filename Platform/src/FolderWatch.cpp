/*
 * Watches a set of folders through inotify and tells when their contents changed or when the
 * watches themselves must be set up again. arm() opens the descriptor and watches each folder, its
 * parent and its ancestors, or waits at the nearest existing parent for a missing one. After that,
 * take() reads what is queued without blocking, while await() calls a handler once when news
 * arrives. Both pass raw events through classify(), and a generation counter shared with pending
 * reads tells them whether their wait is still wanted.
 */
#include "zorv/platform/FolderWatch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zorv::platform {
namespace {

// inotify gives one descriptor per folder, however often it is added. IN_MASK_ADD widens the
// existing mask; without it, a folder that is an ancestor of one watched path and the parent of
// another would lose the earlier events. IN_ONLYDIR makes a plain file fail with ENOTDIR.
constexpr std::uint32_t selfMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t entryMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | selfMask;
// No IN_OPEN, IN_ACCESS or IN_CLOSE_NOWRITE: reading the files is no change.
constexpr std::uint32_t contentMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK |
                                      selfMask;
// What makes a watch stale: its folder moved, gone or unmounted, or the queue overflowed.
constexpr std::uint32_t staleMask =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// 64 reads of the buffer: far more than the kernel queues for these few watches unless
// something floods them, and then one look is what the flood is worth.
constexpr int maxReads = 64;
// Bounds the retries in addWatches(), so folders that keep appearing and vanishing cannot hold it
// forever.
constexpr int maxAttempts = 4;

int inotifyInit(int flags) { return ::inotify_init1(flags); }
int inotifyAddWatch(int fd, const char* path, std::uint32_t mask) {
  return ::inotify_add_watch(fd, path, mask);
}

void merge(FolderWatch::News& into, const FolderWatch::News& news) {
  into.changed = into.changed || news.changed;
  into.rearm = into.rearm || news.rearm;
}

std::string describe(int code, const std::filesystem::path& path) {
  return "inotify on " + path.string() + ": " + std::generic_category().message(code);
}

// The folder and each of its ancestors, from "/" down to it.
std::vector<std::filesystem::path> lineOf(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> line;
  std::filesystem::path at;
  for (const auto& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    at /= part;
    line.push_back(at);
  }
  return line;
}

}  // namespace

FolderWatch::Calls FolderWatch::inotify() { return Calls{inotifyInit, inotifyAddWatch}; }

FolderWatch::FolderWatch(asio::io_context& context, std::vector<std::filesystem::path> folders,
                         Calls calls)
    : descriptor_(context),
      folders_(std::move(folders)),
      calls_(calls),
      generation_(std::make_shared<std::uint64_t>(0)) {}

FolderWatch::~FolderWatch() { disarm(); }

// Starts from nothing each time, so it also serves to rearm after stale news. A folder that does
// not exist yet is no failure. On false, error_ holds the reason and nothing stays open.
bool FolderWatch::arm() {
  disarm();
  const int fd = calls_.init(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error_ = "inotify: " + std::generic_category().message(errno);
    return false;
  }
  std::error_code failure;
  descriptor_.assign(fd, failure);
  // The descriptor object did not take the fd, so it has to be closed by hand.
  if (failure) {
    ::close(fd);
    error_ = "inotify: " + failure.message();
    return false;
  }
  if (!addWatches()) {
    disarm();
    return false;
  }
  error_.clear();
  return true;
}

// Raising the generation first makes a read still in flight recognise that it is obsolete when the
// close completes it. News kept for later belonged to the old watches and goes too. error_ is left
// alone, so arm() can call this after a failure.
void FolderWatch::disarm() {
  ++*generation_;
  handler_ = nullptr;
  pending_ = {};
  watches_.clear();
  std::error_code ignored;
  if (descriptor_.is_open()) descriptor_.close(ignored);
}

int FolderWatch::addWatch(const std::filesystem::path& folder, std::uint32_t mask) {
  return calls_.addWatch(descriptor_.native_handle(), folder.c_str(), mask);
}

// Merges by watch descriptor, since one folder may be reached in several roles. For /a/b and /a/c,
// the watch on /a collects both names, and a content role once given is never taken back.
void FolderWatch::note(int wd, bool content, const std::string& name) {
  auto found = std::find_if(watches_.begin(), watches_.end(),
                            [wd](const Watch& watch) { return watch.wd == wd; });
  if (found == watches_.end()) found = watches_.insert(watches_.end(), Watch{wd, false, {}});
  found->content = found->content || content;
  if (!name.empty()) found->names.push_back(name);
}

// With /a/b/c wanted and /a/b missing, "/" and "/a" are watched for their own moves, then "/a" is
// also watched for entries with "b" as the awaited name. Once "b" appears, the news asks for a
// rearm, which then gets further down the line.
bool FolderWatch::addWatches() {
  for (const auto& folder : folders_) {
    std::error_code failure;
    const auto absolute = std::filesystem::absolute(folder, failure);
    if (failure) {
      error_ = "inotify on " + folder.string() + ": " + failure.message();
      return false;
    }
    const auto line = lineOf(absolute);
    bool watched = false;
    // A name that arrives while its parent is being watched for it is looked for again.
    for (int attempt = 0; attempt < maxAttempts && !watched; ++attempt) {
      watched = true;
      for (std::size_t i = 0; i < line.size(); ++i) {
        const bool last = i + 1 == line.size();
        if (last && i > 0) {
          // The parent first, so that the folder cannot be replaced unseen once watched.
          const int parent = addWatch(line[i - 1], entryMask);
          if (parent < 0) {
            error_ = describe(errno, line[i - 1]);
            return false;
          }
          note(parent, false, line[i].filename().string());
        }
        const int wd = addWatch(line[i], last ? contentMask : selfMask);
        if (wd >= 0) {
          note(wd, last);
          continue;
        }
        const int code = errno;
        // The root has no parent to wait at, and other errors, such as a refused permission or an
        // exhausted watch limit, would not be cured by waiting for a name.
        if (i == 0 || (code != ENOENT && code != ENOTDIR)) {
          error_ = describe(code, line[i]);
          return false;
        }
        // Missing (or not a folder): awaited at its parent, which exists.
        const int parent = addWatch(line[i - 1], entryMask);
        if (parent < 0) {
          error_ = describe(errno, line[i - 1]);
          return false;
        }
        note(parent, false, line[i].filename().string());
        struct stat info {};
        // The folder may have appeared between the failed watch and the watch on its parent, in
        // which case no event will announce it. The whole line is then walked again.
        if (::stat(line[i].c_str(), &info) == 0 && S_ISDIR(info.st_mode)) watched = false;
        break;
      }
    }
    if (!watched) {
      error_ = "inotify on " + folder.string() + ": its folders keep changing";
      return false;
    }
  }
  return true;
}

// Reads a buffer of variable-length events. What it cannot interpret, such as a cut-off event or
// an unknown watch, counts as both changed and stale, so doubt leads to another look instead of a
// missed change. Wherever rearm is set, changed is set with it.
FolderWatch::News FolderWatch::classify(const char* bytes, std::size_t size,
                                        const std::vector<Watch>& watches) {
  News news;
  std::size_t offset = 0;
  while (offset < size) {
    inotify_event event{};
    if (size - offset < sizeof event) return {true, true};
    // Copied out because the byte buffer need not be aligned for the struct.
    std::memcpy(&event, bytes + offset, sizeof event);
    const char* nameStart = bytes + offset + sizeof event;
    if (event.len > size - offset - sizeof event) return {true, true};
    offset += sizeof event + event.len;
    if (event.mask & staleMask) {
      news = {true, true};
      continue;
    }
    // A flexible array member keeps clang from capturing the event itself.
    const int wd = event.wd;
    const auto watch = std::find_if(watches.begin(), watches.end(),
                                    [wd](const Watch& known) { return known.wd == wd; });
    if (watch == watches.end()) {
      news = {true, true};
      continue;
    }
    if (watch->content) news.changed = true;
    if (!watch->names.empty() && event.len > 0) {
      // The kernel pads names with zero bytes, so event.len can exceed the name's real length.
      const std::string_view name(nameStart, ::strnlen(nameStart, event.len));
      if (std::find(watch->names.begin(), watch->names.end(), name) != watch->names.end())
        news = {true, true};
    }
  }
  return news;
}

// Empties the queue until the kernel reports EAGAIN, and adds news left over from a cancelled
// wait.
FolderWatch::News FolderWatch::take() {
  News news = pending_;
  pending_ = {};
  if (!armed()) return news;
  for (int reads = 0; reads < maxReads; ++reads) {
    const ssize_t got = ::read(descriptor_.native_handle(), buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return news;
    if (got <= 0) break;
    merge(news, classify(buffer_.data(), static_cast<std::size_t>(got), watches_));
  }
  // Read to its bound, or failed: whatever is left cannot be trusted to be nothing.
  return {true, true};
}

// Replaces a wait already in progress. The handler runs at most once, so further news needs
// another call.
void FolderWatch::await(std::function<void(News)> handler) {
  cancelWait();
  handler_ = std::move(handler);
  noise_ = 0;
  waitForNews();
}

// Unlike disarm(), this keeps the watches and the descriptor, so events go on queueing for a later
// take().
void FolderWatch::cancelWait() {
  ++*generation_;
  handler_ = nullptr;
  std::error_code ignored;
  if (descriptor_.is_open()) descriptor_.cancel(ignored);
}

void FolderWatch::waitForNews() {
  if (!armed()) return;
  // The weak pointer tells whether the object still exists, and the copied number whether this
  // wait is still current. The lambda must test the first before it touches any member.
  const std::weak_ptr<std::uint64_t> alive = generation_;
  const std::uint64_t expected = *generation_;
  descriptor_.async_read_some(
      asio::buffer(buffer_),
      [this, alive, expected](const std::error_code& error, std::size_t size) {
        const auto generation = alive.lock();
        if (!generation) return;  // the watch is gone
        if (error == asio::error::operation_aborted && *generation != expected) return;
        News news = error ? News{true, true} : classify(buffer_.data(), size, watches_);
        // These events have already left the kernel's queue, so dropping them would lose a change.
        if (*generation != expected) {
          // Read for a wait that was cancelled meanwhile: kept for the next look.
          merge(pending_, news);
          return;
        }
        if (!error) merge(news, take());
        // Events about unrelated names in a parent folder are noise and the wait goes on. After
        // noiseBound such rounds the handler is called anyway, with changed set.
        if (!news.changed && ++noise_ < noiseBound) return waitForNews();
        news.changed = true;
        // Moved out before the call, so the handler can call await() again without its new handler
        // being wiped. Nothing of the object is touched afterwards.
        auto handler = std::move(handler_);
        handler_ = nullptr;
        if (handler) handler(news);
      });
}

}  // namespace zorv::platform
