// The floor of the content filter's cost per packet: a program that binds the same packet
// queue with the same settings, reads up to 64 packets a wakeup as the filter does, and
// answers every one at once as the filter answers a packet it allows ("repeat", with the
// mark of an allowed connection, so the connection leaves the queue just as it would),
// all of a wakeup's verdicts in one send. It reads no policy, keeps no flow and parses no
// byte: what the filter costs beyond this is the cost of its judging. Run by
// bench/filter-connect-cost.sh in place of the filter.
//   ZorvFilterQueueFloor QUEUE     prints "listening" to standard error once bound, and
//                                  runs until SIGTERM or SIGINT

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "zorv/contentfilter/FlowTracker.hpp"

namespace {

volatile sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }

struct Batch {
  int fd = -1;
  std::uint16_t queue = 0;
  std::vector<std::uint32_t> buffer = std::vector<std::uint32_t>(8192);  // 32 KiB, aligned
  std::size_t used = 0;

  void add(std::uint32_t id, std::uint32_t mark) {
    if (used + 128 > buffer.size() * 4) flush();
    nlmsghdr* message =
        ::nfq_nlmsg_put(reinterpret_cast<char*>(buffer.data()) + used, NFQNL_MSG_VERDICT, queue);
    ::nfq_nlmsg_verdict_put(message, static_cast<int>(id), NF_REPEAT);
    ::nfq_nlmsg_verdict_put_mark(message, zorv::FlowMarks::apply(mark, zorv::FlowMark::allow));
    used += NLMSG_ALIGN(message->nlmsg_len);
  }
  void flush() {
    if (used == 0) return;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (::sendto(fd, buffer.data(), used, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel) < 0 &&
           errno == EINTR) {
    }
    used = 0;
  }
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
  const nfqnl_msg_packet_hdr* header = ::nfq_get_msg_packet_hdr(data);
  if (header) static_cast<Batch*>(context)->add(ntohl(header->packet_id), ::nfq_get_nfmark(data));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ZorvFilterQueueFloor QUEUE\n");
    return 2;
  }
  const auto queueNumber = static_cast<std::uint16_t>(std::atoi(argv[1]));
  struct sigaction action {};
  action.sa_handler = stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  nfq_handle* handle = ::nfq_open();
  Batch batch;
  batch.queue = queueNumber;
  nfq_q_handle* queue =
      handle ? ::nfq_create_queue(handle, queueNumber, &onPacket, &batch) : nullptr;
  if (!queue) {
    std::perror("ZorvFilterQueueFloor: cannot bind the queue");
    return 1;
  }
  // The filter's own settings: whole packets, the same queue length, no failing open.
  ::nfq_set_mode(queue, NFQNL_COPY_PACKET, 0xffff);
  ::nfq_set_queue_maxlen(queue, 8192);
  ::nfq_set_queue_flags(queue, NFQA_CFG_F_FAIL_OPEN, 0);
  ::nfnl_rcvbufsiz(::nfq_nfnlh(handle), 8 * 1024 * 1024);
  batch.fd = ::nfq_fd(handle);
  std::fprintf(stderr, "listening\n");
  std::vector<char> buffer(0x10000 + 4096);
  while (!stopping) {
    pollfd fds{batch.fd, POLLIN, 0};
    if (::poll(&fds, 1, 200) <= 0) continue;
    for (int n = 0; n < 64; ++n) {
      const ssize_t got = ::recv(batch.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        ::nfq_handle_packet(handle, buffer.data(), static_cast<int>(got));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      break;
    }
    batch.flush();
  }
  ::nfq_destroy_queue(queue);
  ::nfq_close(handle);
  return 0;
}
