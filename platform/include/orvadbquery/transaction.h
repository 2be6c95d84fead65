// Transactions on a Session: begun by the constructor, committed by Commit(),
// rolled back by the destructor when they were not committed.
//
// A transaction refers to its Session, which must outlive it. Beginning
// raises soci::soci_error (for example when the lock could not be had within
// the session's busy timeout); Commit reports its outcome as a boolean; the
// destructor never throws.
#ifndef ORVADBQUERY_TRANSACTION_H_
#define ORVADBQUERY_TRANSACTION_H_

namespace orvadbquery {

class Session;

class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  virtual ~Transaction();

  // Commits. True when the work is now in the database, also when it was
  // committed before; false when SQLite refused or failed the commit (the
  // session's error_message() then says why, and the destructor rolls back
  // what is left of the transaction).
  bool Commit();

 protected:
  Transaction(Session& session, const char* begin_statement);

 private:
  Session& session_;
  bool open_;
};

// "BEGIN EXCLUSIVE": no other connection reads or writes until it ends.
class ExclusiveTransaction : public Transaction {
 public:
  explicit ExclusiveTransaction(Session& session);
};

}  // namespace orvadbquery

#endif  // ORVADBQUERY_TRANSACTION_H_
