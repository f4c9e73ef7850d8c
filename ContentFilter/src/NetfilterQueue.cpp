#include "zorv/contentfilter/NetfilterQueue.hpp"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace zorv {
namespace {

// The most packets read in one wakeup before their verdicts go out and the loop comes
// round again (the stop signal, the holds' deadlines, the watchdog).
constexpr int packetsPerWakeup = 64;

// Verdicts gathered into one buffer of netlink messages, each the packet's own (its id,
// "repeat" and its mark), sent to the kernel in one system call: the kernel reads every
// message of a send in turn, as if each had come alone.
class VerdictBatch {
 public:
  VerdictBatch(int fd, std::uint16_t queue) : fd_(fd), queue_(queue), buffer_(capacity / 4) {}

  void add(const FlowTracker::Verdict& verdict) {
    if (used_ + messageRoom > capacity) flush();
    char* at = reinterpret_cast<char*>(buffer_.data()) + used_;
    nlmsghdr* message = ::nfq_nlmsg_put(at, NFQNL_MSG_VERDICT, queue_);
    // Repeat, not accept: the packet goes through the rules again with its new mark, so
    // the connection keeps the verdict and the rules after the filter's still apply.
    ::nfq_nlmsg_verdict_put(message, static_cast<int>(verdict.packetId), NF_REPEAT);
    ::nfq_nlmsg_verdict_put_mark(message, FlowMarks::apply(verdict.packetMark, verdict.mark));
    used_ += NLMSG_ALIGN(message->nlmsg_len);
  }

  void flush() {
    if (used_ == 0) return;
    const char* bytes = reinterpret_cast<const char*>(buffer_.data());
    if (!sendToKernel(bytes, used_)) {
      // The kernel took none of them (no memory for so large a message, say): each on its
      // own, so that one refusal costs no other packet its verdict.
      for (std::size_t at = 0; at < used_;) {
        const auto* message = reinterpret_cast<const nlmsghdr*>(bytes + at);
        (void)sendToKernel(bytes + at, message->nlmsg_len);
        at += NLMSG_ALIGN(message->nlmsg_len);
      }
    }
    used_ = 0;
  }

 private:
  static constexpr std::size_t capacity = 32 * 1024;
  // More than one verdict message takes: its header, the queue's, the verdict and the mark.
  static constexpr std::size_t messageRoom = 128;

  bool sendToKernel(const char* bytes, std::size_t size) const {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      const ssize_t sent =
          ::sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      if (sent < 0 && errno == EINTR) continue;
      return sent == static_cast<ssize_t>(size);
    }
  }

  int fd_;
  std::uint16_t queue_;
  std::vector<std::uint32_t> buffer_;  // aligned for netlink's headers
  std::size_t used_ = 0;
};

struct QueueContext {
  VerdictBatch* verdicts = nullptr;
  FlowTracker* tracker = nullptr;
  QuicFlowTracker* quic = nullptr;
  const Clocks* clocks = nullptr;
};

int onQueuedPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
  auto& ctx = *static_cast<QueueContext*>(context);
  const nfqnl_msg_packet_hdr* header = ::nfq_get_msg_packet_hdr(data);
  if (!header) return 0;
  const std::uint32_t id = ntohl(header->packet_id);
  const std::uint32_t mark = ::nfq_get_nfmark(data);
  unsigned char* bytes = nullptr;
  const int length = ::nfq_get_payload(data, &bytes);
  const std::span<const std::uint8_t> ip(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (const auto packet = TcpPacket::parse(ip)) {
    for (const auto& verdict : ctx.tracker->onPacket(id, mark, *packet, ctx.clocks->uptime()))
      ctx.verdicts->add(verdict);
  } else if (const auto datagram = UdpDatagram::parse(ip)) {
    for (const auto& verdict : ctx.quic->onDatagram(id, mark, *datagram, ctx.clocks->uptime()))
      ctx.verdicts->add(verdict);
  } else {
    ctx.verdicts->add({id, mark, FlowMark::pass});
  }
  return 0;
}

std::optional<double> earliest(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

NetfilterQueueDriver::NetfilterQueueDriver(FilterDataProvider& provider, std::uint16_t queue,
                                           platform::Log& log, const Clocks& clocks,
                                           const platform::ServiceNotifier& notifier)
    : provider_(provider), queue_(queue), log_(log), clocks_(clocks), notifier_(notifier) {}

int NetfilterQueueDriver::run(int stopFd) {
  nfq_handle* handle = ::nfq_open();
  if (!handle) {
    log_.line(std::string("Zorv filter: cannot open the packet queue: ") + std::strerror(errno));
    return 1;
  }
  ProviderJudge judge(provider_);
  FlowTracker tracker(judge);
  QuicFlowTracker quic(judge);
  QueueContext context{nullptr, &tracker, &quic, &clocks_};
  nfq_q_handle* queue = ::nfq_create_queue(handle, queue_, &onQueuedPacket, &context);
  if (!queue) {
    log_.line("Zorv filter: cannot bind packet queue " + std::to_string(queue_) + ": " +
              std::strerror(errno));
    ::nfq_close(handle);
    return 1;
  }
  ::nfq_set_mode(queue, NFQNL_COPY_PACKET, 0xffff);
  ::nfq_set_queue_maxlen(queue, 8192);
  // A full queue drops what it cannot hold, and TCP sends it again a moment later. Letting
  // it through instead would let any user who floods the queue with connects open one the
  // filter never sees, and that connection would never be queued again.
  ::nfq_set_queue_flags(queue, NFQA_CFG_F_FAIL_OPEN, 0);
  ::nfnl_rcvbufsiz(::nfq_nfnlh(handle), 8 * 1024 * 1024);
  const int fd = ::nfq_fd(handle);
  VerdictBatch verdicts(fd, queue_);
  context.verdicts = &verdicts;
  log_.line("Zorv filter: listening on packet queue " + std::to_string(queue_));
  notifier_.ready();
  // Said from the loop alone, after a pass through it: the poll wakes for it when no
  // packet comes, and a decision that never returns keeps it from being said.
  const auto aliveEvery = notifier_.aliveInterval();
  const double aliveSeconds = aliveEvery ? std::chrono::duration<double>(*aliveEvery).count() : 0.0;
  std::optional<double> nextAlive;
  if (aliveEvery) {
    notifier_.alive();
    nextAlive = clocks_.uptime() + aliveSeconds;
  }

  std::vector<char> buffer(0x10000 + 4096);
  int status = 0;
  for (;;) {
    int timeout = -1;
    if (const auto deadline =
            earliest(earliest(tracker.nextDeadline(), quic.nextDeadline()), nextAlive)) {
      const double wait = *deadline - clocks_.uptime();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      log_.line(std::string("Zorv filter: waiting for packets failed: ") + std::strerror(errno));
      status = 1;
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // Whatever has come, up to a bound, so that a burst costs one wakeup and one send of
      // verdicts rather than a round of system calls for each packet.
      bool failed = false;
      for (int n = 0; n < packetsPerWakeup; ++n) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
          ::nfq_handle_packet(handle, buffer.data(), static_cast<int>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // ENOBUFS: the kernel could not deliver some packets to us and dropped them; TCP
        // sends them again, and the ones to come are unaffected.
        if (got < 0 && errno == ENOBUFS) continue;
        if (got < 0 && errno != EAGAIN) {
          log_.line(std::string("Zorv filter: reading the packet queue failed: ") +
                    std::strerror(errno));
          failed = true;
        }
        break;
      }
      if (failed) {
        verdicts.flush();
        status = 1;
        break;
      }
    }
    for (const auto& verdict : tracker.onTimer(clocks_.uptime())) verdicts.add(verdict);
    for (const auto& verdict : quic.onTimer(clocks_.uptime())) verdicts.add(verdict);
    verdicts.flush();
    if (nextAlive && clocks_.uptime() >= *nextAlive) {
      notifier_.alive();
      nextAlive = clocks_.uptime() + aliveSeconds;
    }
  }
  // Held packets would be dropped with the queue: let them go on.
  for (const auto& verdict : tracker.onTimer(clocks_.uptime() + FlowTracker::holdSeconds))
    verdicts.add(verdict);
  for (const auto& verdict : quic.onTimer(clocks_.uptime() + QuicFlowTracker::holdSeconds))
    verdicts.add(verdict);
  verdicts.flush();
  ::nfq_destroy_queue(queue);
  ::nfq_close(handle);
  return status;
}

}  // namespace zorv
