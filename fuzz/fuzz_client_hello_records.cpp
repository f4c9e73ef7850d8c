// Any handshake message, sent as one record and again cut into records wherever the input
// says (empty ones among them): a server reads the same message either way, and so must
// the reading. Any bytes at all as the first outbound bytes must read without a step
// outside them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "zorv/contentfilter/HostNameParsers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void putRecord(Bytes& out, const std::uint8_t* body, std::size_t size) {
  out.insert(out.end(),
             {22, 3, 1, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
  out.insert(out.end(), body, body + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorv::ClientHelloRecords;
  (void)ClientHelloRecords::read(std::span<const std::uint8_t>(data, size));

  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& piece : pieces) piece = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const Bytes message = input.ConsumeRemainingBytes<std::uint8_t>();

  Bytes whole, cut;
  putRecord(whole, message.data(), message.size());
  std::size_t at = 0;
  for (const std::size_t piece : pieces) {
    const std::size_t take = std::min(piece, message.size() - at);
    putRecord(cut, message.data() + at, take);
    at += take;
  }
  putRecord(cut, message.data() + at, message.size() - at);

  const auto one = ClientHelloRecords::read(whole);
  const auto many = ClientHelloRecords::read(cut);
  if (one.state != many.state || one.record != many.record) std::abort();
  if (one.state != ClientHelloRecords::State::notAHello && one.record.size() < 5) std::abort();
  if (one.record.size() > message.size() + 5) std::abort();
  return 0;
}
