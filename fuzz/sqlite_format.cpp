/*
 * Reads and patches raw WAL, WAL-index and rollback-journal images held in strings, so that
 * altered bytes can still carry matching checksums. The page-size readers come first in each walk:
 * the size they give sets the stride from one frame or record to the next. The WAL and journal
 * fixers work in place and keep the length, while NameSuperJournal cuts and appends at the end.
 * Sums are unsigned 32-bit and wrap.
 */
#include "sqlite_format.h"

#include <cstring>

namespace sqlite_format {

uint32_t Little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Get32(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

std::string Bytes32(uint32_t value) {
  std::string bytes(4, '\0');
  Put32(bytes, 0, value);
  return bytes;
}

// Clearing the lowest set bit leaves 0 only for a power of two: 4096 & 4095 is 0, but 4100 & 4099
// is 4096. Zero would pass that test, so `low` must be at least 1.
bool IsPowerOfTwoIn(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

uint32_t DatabasePageSize(const std::string& db) {
  if (db.size() < 18) return 4096;
  uint32_t size = static_cast<uint8_t>(db[16]) << 8 | static_cast<uint8_t>(db[17]);
  if (size == 1) size = 65536;
  return IsPowerOfTwoIn(size, 512, 65536) ? size : 4096;
}

void WalChecksum(bool big_endian, const uint8_t* data, size_t size, uint32_t s[2]) {
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint32_t words[2];
    for (int w = 0; w < 2; ++w) {
      const uint8_t* p = data + i + 4 * w;
      words[w] = big_endian
                     ? (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                        static_cast<uint32_t>(p[2]) << 8 | p[3])
                     : Little32(p);
    }
    s[0] += words[0] + s[1];
    // Uses the s[0] just updated, so the order of these two lines matters: from {0, 0}, the words
    // 1, 2 give {1, 3}, and then 3, 4 give {7, 14}.
    s[1] += words[1] + s[0];
  }
}

// 0 means no usable size, and FixWalChecksums then leaves the WAL untouched.
uint32_t WalPageSize(const std::string& wal) {
  if (wal.size() < kWalHeader) return 0;
  const uint32_t size = Get32(wal, 8);
  return IsPowerOfTwoIn(size, 512, 65536) ? size : 0;
}

void FixWalChecksums(std::string& wal) {
  const uint32_t page = WalPageSize(wal);
  if (page == 0) return;
  const bool big_endian = (Get32(wal, 0) & 1) != 0;
  // Stays valid through the loop, because Put32 overwrites bytes and never resizes the string.
  const auto* bytes = reinterpret_cast<const uint8_t*>(wal.data());
  uint32_t s[2] = {0, 0};
  WalChecksum(big_endian, bytes, 24, s);
  Put32(wal, 24, s[0]);
  Put32(wal, 28, s[1]);
  for (size_t at = kWalHeader; at + kWalFrameHeader + page <= wal.size();
       at += kWalFrameHeader + page) {
    // Only the first 8 bytes of the frame header are summed; the salts at 8 to 15 are skipped, and
    // 16 to 23 hold the result. `s` is not reset between frames, so a change in one frame alters
    // the sums of all later ones.
    WalChecksum(big_endian, bytes + at, 8, s);
    WalChecksum(big_endian, bytes + at + kWalFrameHeader, page, s);
    Put32(wal, at + 16, s[0]);
    Put32(wal, at + 20, s[1]);
  }
}

void FixShmHeader(std::string& shm) {
  if (shm.size() < 2 * kShmHeaderCopy) return;
  auto* bytes = reinterpret_cast<uint8_t*>(&shm[0]);
  uint32_t s[2] = {0, 0};
  WalChecksum(/*big_endian=*/false, bytes, kShmChecksumAt, s);
  std::memcpy(bytes + kShmChecksumAt, s, sizeof s);
  // Copied after the checksum is stored, so that both copies agree; whatever the second one held
  // is lost.
  std::memcpy(bytes + kShmHeaderCopy, bytes, kShmHeaderCopy);
}

bool HasJournalMagic(const std::string& journal, size_t at) {
  return at + kJournalMagicSize <= journal.size() &&
         std::memcmp(journal.data() + at, kJournalMagic, kJournalMagicSize) == 0;
}

uint32_t JournalPageSize(const std::string& journal) {
  if (journal.size() < kJournalHeader) return 0;
  const uint32_t size = Get32(journal, 24);
  return IsPowerOfTwoIn(size, 512, 65536) ? size : 0;
}

// Backwards from the end lie the magic (8 bytes), checksum (4), name length (4), the name and a
// page number (4), so a 10-byte name makes a record of 30.
size_t SuperJournalRecord(const std::string& journal) {
  const size_t size = journal.size();
  if (size < 16 || !HasJournalMagic(journal, size - 8)) return 0;
  const uint32_t length = Get32(journal, size - 16);
  if (length == 0 || length > size - 20) return 0;
  return length + 20;
}

uint32_t NameChecksum(const std::string& name) {
  uint32_t sum = 0;
  // Bytes count as signed whatever the platform's char is: "a\xff" sums to 97 - 1 = 96.
  for (char c : name) sum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
  return sum;
}

void FixJournalChecksums(std::string& journal) {
  size_t header = 0;
  while (HasJournalMagic(journal, header) && header + kJournalHeader <= journal.size()) {
    const uint32_t page = Get32(journal, header + 24);
    const uint32_t sector = Get32(journal, header + 20);
    if (!IsPowerOfTwoIn(page, 512, 65536) || !IsPowerOfTwoIn(sector, 32, 65536)) break;
    const uint32_t nonce = Get32(journal, header + 12);
    // A page number and a checksum, 4 bytes each, surround the page.
    const size_t record = page + 8;
    size_t at = header + sector;
    const size_t available = at < journal.size() ? (journal.size() - at) / record : 0;
    uint32_t count = Get32(journal, header + 8);
    // A count of zero, or one larger than the file can hold, is taken as every whole record up to
    // the end, which keeps the writes below in bounds.
    if (count == 0 || count > available) count = static_cast<uint32_t>(available);
    for (uint32_t r = 0; r < count; ++r, at += record) {
      uint32_t sum = nonce;
      // For a page of 512 this takes bytes 312 and 112; the next subtraction wraps to a huge
      // value, and `i < page` ends the loop.
      for (size_t i = page - 200; i > 0 && i < page; i -= 200) {
        sum += static_cast<uint8_t>(journal[at + 4 + i]);
      }
      Put32(journal, at + 4 + page, sum);
    }
    if (at == header + sector) break;
    // The next header starts on a sector boundary: with sector 512 and one record of a 1024-byte
    // page, `at` is 512 + 1032 = 1544, rounded up to 2048.
    header = ((at - 1) / sector + 1) * sector;
  }
  if (const size_t record = SuperJournalRecord(journal)) {
    const size_t length = record - 20;
    Put32(journal, journal.size() - 12,
          NameChecksum(journal.substr(journal.size() - 16 - length, length)));
  }
}

void NameSuperJournal(std::string& journal, const std::string& name) {
  journal.resize(journal.size() - SuperJournalRecord(journal));
  const uint32_t page = JournalPageSize(journal) != 0 ? JournalPageSize(journal) : 4096;
  // The number, counted from 1, of the page that holds the pending byte: 262145 for pages of 4096.
  journal += Bytes32(kPendingByte / page + 1);
  journal += name;
  journal += Bytes32(static_cast<uint32_t>(name.size()));
  journal += Bytes32(NameChecksum(name));
  journal.append(kJournalMagic, kJournalMagicSize);
}

}  // namespace sqlite_format
