#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zorv/contentfilter/HostNameParsers.hpp"

namespace zorv {

// What a client's UDP datagram says to a QUIC server, read as the server reads it: the
// long-header packets coalesced in it, and of each Initial its CRYPTO frames, the pieces
// of the client's ClientHello. An Initial is protected only with keys anyone can derive
// from its destination connection ID, so the name in it is as readable as a TCP
// ClientHello's. Versions 1 and 2 are read.
struct QuicInitial {
  static constexpr std::uint32_t version1 = 0x00000001;
  static constexpr std::uint32_t version2 = 0x6b3343cf;

  enum class Kind : std::uint8_t {
    notLongHeader,  // no long-header packet first: a short-header packet, or not QUIC
    otherPacket,    // long-header packets of a version read here, none of them an Initial
    initial,        // at least one Initial, decrypted
    unreadable,     // a long header of another version, or an Initial that does not
                    // decrypt or parse: a server of that version might still read it
  };

  struct Crypto {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  struct Datagram {
    Kind kind = Kind::notLongHeader;
    // Of the first Initial; the client keeps it for its whole first flight.
    std::vector<std::uint8_t> destinationConnectionId;
    // The CRYPTO frames of every Initial in the datagram, in their order.
    std::vector<Crypto> crypto;
  };

  // `keyConnectionId`, when not empty, is the connection ID whose keys open the Initials:
  // a client's later Initials go to the ID the server chose, still under the keys of the
  // ID its first one went to.
  [[nodiscard]] static Datagram read(std::span<const std::uint8_t> datagram,
                                     std::span<const std::uint8_t> keyConnectionId = {});

  // The keys that protect a client's Initials to `destinationConnectionId`: the packet
  // key (16 bytes), the nonce base (12) and the header protection key (16). Empty for a
  // version not read here.
  struct Keys {
    std::vector<std::uint8_t> key, iv, hp;
  };
  [[nodiscard]] static Keys clientKeys(std::uint32_t version,
                                       std::span<const std::uint8_t> destinationConnectionId);
};

// A client's ClientHello gathered from its CRYPTO frames by their offsets, in any order
// and with repeats, up to the longest ClientHello waited for. A byte sent again must be
// the same byte: servers differ on which copy they keep (one the first to arrive, another
// the one that came in order), so bytes that say two things have no one reading.
class QuicCryptoStream {
 public:
  void add(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // The hello as one TLS record of what has come from offset 0 on, and how far it is.
  [[nodiscard]] ClientHelloRecords::Reading reading() const;
  // Whether some offset has come twice with different bytes; once true, it stays.
  [[nodiscard]] bool conflicting() const { return conflicting_; }
  std::size_t storedBytes() const { return bytes_.capacity() + present_.capacity() / 8; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<bool> present_;
  std::size_t contiguous_ = 0;
  bool conflicting_ = false;
};

}  // namespace zorv
