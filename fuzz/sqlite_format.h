// SQLite's file formats as the database-file fuzzer reads and mends them:
// big-endian words, page sizes, the WAL's and the rollback journal's
// checksums, the WAL index header, a journal's super-journal record.
#ifndef ORVADEVICEDB_FUZZ_SQLITE_FORMAT_H_
#define ORVADEVICEDB_FUZZ_SQLITE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace sqlite_format {

// The big-endian 32-bit word at `at` of `bytes` (at least 4 bytes there),
// read or written; and one as four bytes.
uint32_t Get32(const std::string& bytes, size_t at);
void Put32(std::string& bytes, size_t at, uint32_t value);
std::string Bytes32(uint32_t value);

// The little-endian 32-bit word at `p`.
uint32_t Little32(const uint8_t* p);

// True when `value` is a power of two from `low` to `high`.
bool IsPowerOfTwoIn(uint32_t value, uint32_t low, uint32_t high);

// The page size a database header gives (bytes 16 and 17; 1 means 65536),
// or 4096 when it gives none.
uint32_t DatabasePageSize(const std::string& db);

// The WAL's checksum over `size` bytes (a multiple of 8) at `data`, going on
// from `s`: pairs of 32-bit words, big-endian or little-endian as the WAL's
// magic number says.
void WalChecksum(bool big_endian, const uint8_t* data, size_t size, uint32_t s[2]);

inline constexpr size_t kWalHeader = 32;
inline constexpr size_t kWalFrameHeader = 24;

uint32_t WalPageSize(const std::string& wal);

// Makes the -wal's header checksum and every whole frame's checksum right,
// each frame's going on from the one before (salts and all else as they are).
void FixWalChecksums(std::string& wal);

// The WAL index header: two copies of 48 bytes, each with a checksum over
// its first 40 in this machine's byte order.
inline constexpr size_t kShmHeaderCopy = 48;
inline constexpr size_t kShmChecksumAt = 40;
inline constexpr size_t kShmHeaders = 136;  // both copies and the checkpoint information
inline constexpr size_t kShmMarksAt = 100;  // the readers' marks (5 of 32 bits)
inline constexpr size_t kShmRegion = 32768;
// The first region's hash slots (16-bit) follow its 4062 page numbers.
inline constexpr size_t kShmSlotsAt = kShmHeaders + 4 * 4062;

void FixShmHeader(std::string& shm);

inline constexpr char kJournalMagic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
inline constexpr size_t kJournalMagicSize = 8;
inline constexpr size_t kJournalHeader = 28;
inline constexpr uint32_t kPendingByte = 0x40000000;

bool HasJournalMagic(const std::string& journal, size_t at);

uint32_t JournalPageSize(const std::string& journal);

// The length of the super-journal record at the journal's end (its page
// number, name, length, checksum and magic), 0 when there is none.
size_t SuperJournalRecord(const std::string& journal);

uint32_t NameChecksum(const std::string& name);

// Makes the checksum of every page record right (the header's nonce plus
// every 200th byte of the page, from its end), segment by segment, and that
// of the super-journal record.
void FixJournalChecksums(std::string& journal);

// Makes the journal name `name` as its super-journal: its record at the end
// is replaced, or one is added.
void NameSuperJournal(std::string& journal, const std::string& name);

}  // namespace sqlite_format

#endif  // ORVADEVICEDB_FUZZ_SQLITE_FORMAT_H_
