/*
 * Serves a one-file FUSE file system straight over /dev/fuse, with no FUSE library. The
 * constructor opens the device and an eventfd, mounts the device's connection and only then starts
 * a server thread that reads kernel requests and answers each by opcode. Reads below
 * answered_bytes_ get 'x' bytes; a read at or past it is never answered, and it raises stalled_,
 * which wait_until_stalled polls. FUSE_INTERRUPT is ignored, so a waiting read stays waiting. The
 * destructor detaches the mount, wakes the thread through the eventfd, joins it, and then closes
 * the device.
 */
#include "host/files/stalled_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait.h"

namespace ostrel::test {
namespace {

// The root has the fixed FUSE root id; the file is the only other node, and its id is 2.
constexpr uint64_t kRootNode = FUSE_ROOT_ID;
constexpr uint64_t kFileNode = 2;
// 2^40 bytes (1 TiB), so the file's end lies far past any answered byte count.
constexpr uint64_t kFileSize = uint64_t{1} << 40;
constexpr std::string_view kFileName = "stalled.bin";

// Any node other than the root gets the file's attributes; GETATTR passes the kernel's node id
// here unchecked. blocks counts 512-byte units, so 2^40 / 512 = 2^31.
fuse_attr attributes_of(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.uid = ::geteuid();
  attr.gid = ::getegid();
  attr.blksize = 4096;
  if (node == kRootNode) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFREG | 0644;
    attr.nlink = 1;
    attr.size = kFileSize;
    attr.blocks = kFileSize / 512;
  }
  return attr;
}

// Answers request `unique` with `error` (a negative errno, or 0) and the bytes of `body`.
void reply(int device, uint64_t unique, int error, const void* body = nullptr, size_t size = 0) {
  // len must cover the header plus the body, or the kernel rejects the reply; unique pairs it with
  // its request.
  fuse_out_header header{static_cast<uint32_t>(sizeof(fuse_out_header) + size), error, unique};
  // iovec takes a non-const pointer. With size 0, only the header part is written.
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
  (void)!::writev(device, parts, size > 0 ? 2 : 1);
}

// Sends the struct's raw bytes as a successful reply's body.
template <class Body>
void reply_with(int device, uint64_t unique, const Body& body) {
  reply(device, unique, 0, &body, sizeof body);
}

}  // namespace

StalledFile::StalledFile(const std::filesystem::path& mount_point, uint64_t answered_bytes)
    : mount_point_(mount_point), answered_bytes_(answered_bytes) {
  // A failure to make the directory is ignored here and shows up as a failed mount.
  std::error_code ec;
  std::filesystem::create_directories(mount_point_, ec);
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // mounted_ stays false and no thread is started.
  if (device_ < 0 || stop_ < 0) return;
  // fd names the connection that serves the mount, and rootmode 40000 is octal S_IFDIR. The owner
  // is set to the effective user and group.
  const std::string options = "fd=" + std::to_string(device_) +
                              ",rootmode=40000,user_id=" + std::to_string(::geteuid()) +
                              ",group_id=" + std::to_string(::getegid());
  // This needs the right to mount; on failure mounted_ stays false.
  if (::mount("ostrel-stalled", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
  mounted_ = true;
  // The thread starts only after a successful mount, so it always serves a live connection.
  server_ = std::thread([this] { serve(); });
}

StalledFile::~StalledFile() {
  // A detached unmount returns even while a read is waiting in the file system.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  if (server_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    server_.join();
  }
  // The last descriptor of the connection: a read still waiting fails.
  if (device_ >= 0) ::close(device_);
  if (stop_ >= 0) ::close(stop_);
}

bool StalledFile::wait_until_stalled(std::chrono::milliseconds limit) const {
  return wait_until([this] { return stalled_.load(); }, limit);
}

void StalledFile::serve() {
  // The kernel refuses reads into buffers smaller than FUSE_MIN_READ_BUFFER; the extra 1 MiB
  // leaves room for large requests.
  std::vector<char> request(FUSE_MIN_READ_BUFFER + (size_t{1} << 20));
  const std::vector<char> bytes(size_t{1} << 20, 'x');
  for (;;) {
    pollfd fds[2] = {{device_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins even when a request is also waiting.
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(device_, request.data(), request.size());
    // ENOENT means the kernel dropped the request before it was read.
    if (got < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
    // Any other error (such as the connection ending) or a short read ends the server.
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    const char* arg = request.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        // Copies no more than arrived, since an older kernel's init argument may be shorter.
        std::memcpy(&init, arg, std::min(sizeof init, static_cast<size_t>(got) - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // Answers with the lower of the kernel's minor version and the headers' minor version.
        out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 65536;
        out.time_gran = 1;
        reply_with(device_, in.unique, out);
        break;
      }
      case FUSE_LOOKUP: {
        // Only "stalled.bin" in the root exists; the name argument is NUL-terminated.
        if (in.nodeid != kRootNode || std::string_view(arg) != kFileName) {
          reply(device_, in.unique, -ENOENT);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = kFileNode;
        out.generation = 1;
        out.entry_valid = 60;
        out.attr_valid = 60;
        out.attr = attributes_of(kFileNode);
        reply_with(device_, in.unique, out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr_valid = 60;
        out.attr = attributes_of(in.nodeid);
        reply_with(device_, in.unique, out);
        break;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        out.fh = 1;
        // Every read comes here, none from the page cache.
        out.open_flags = FOPEN_DIRECT_IO;
        reply_with(device_, in.unique, out);
        break;
      }
      case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, arg, sizeof read);
        // The request is left pending until the connection closes. With answered_bytes 4096, a
        // read at offset 0 of 8192 bytes gets 4096, and the next read, at 4096, stalls.
        if (read.offset >= answered_bytes_) {
          stalled_ = true;  // never answered
          break;
        }
        // Capped by the request, by what is left below answered_bytes_, and by the 1 MiB source
        // buffer.
        const uint64_t size = std::min<uint64_t>({read.size, answered_bytes_ - read.offset, bytes.size()});
        reply(device_, in.unique, 0, bytes.data(), size);
        break;
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR: reply(device_, in.unique, 0); break;
      // Forgets never take a reply, and an ignored interrupt keeps a stalled read waiting.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT: break;
      // Any other operation is refused as not implemented.
      default: reply(device_, in.unique, -ENOSYS); break;
    }
  }
}

}  // namespace ostrel::test
