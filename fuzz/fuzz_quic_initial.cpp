// Any bytes as a client's UDP datagram to port 443; and any bytes as the frames of an
// Initial, protected as a client would protect them, so that the frames and the hello
// they carry are read past the decryption no forged datagram gets through. The pieces
// read must fit in the packet, the gathered hello in the pieces, and a retransmission of
// them must change nothing.
#include <algorithm>
#include <cstdlib>

#include "QuicPackets.hpp"
#include "zorv/contentfilter/QuicInitial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  (void)QuicInitial::read(std::span<const std::uint8_t>(data, size));
  if (size == 0) return 0;
  // Opened with the keys of another connection ID, as a client's later Initials are.
  (void)QuicInitial::read(std::span<const std::uint8_t>(data, size),
                          std::span<const std::uint8_t>(data, std::min<std::size_t>(size, 8)));

  test::InitialOptions options;
  options.version = (data[0] & 1) ? QuicInitial::version2 : QuicInitial::version1;
  options.packetNumber = data[0] >> 1;
  const test::Bytes frames(data + 1, data + size);
  const auto packet = test::sealInitial(frames, options);
  const auto read = QuicInitial::read(packet);
  if (read.kind != QuicInitial::Kind::initial && read.kind != QuicInitial::Kind::unreadable)
    std::abort();
  QuicCryptoStream stream;
  std::size_t total = 0;
  for (const auto& piece : read.crypto) {
    total += piece.bytes.size();
    stream.add(piece.offset, piece.bytes);
  }
  if (total > packet.size()) std::abort();
  const auto reading = stream.reading();
  const bool hello = reading.state != ClientHelloRecords::State::notAHello;
  if ((hello && reading.record.size() < 5) || reading.record.size() > total + 5) std::abort();
  (void)SNIParser::serverName(reading.record);
  // The same pieces once more are a retransmission: they change neither the hello nor
  // whether its bytes disagree.
  const bool conflicting = stream.conflicting();
  for (const auto& piece : read.crypto) stream.add(piece.offset, piece.bytes);
  if (stream.conflicting() != conflicting || stream.reading().record != reading.record)
    std::abort();
  return 0;
}
