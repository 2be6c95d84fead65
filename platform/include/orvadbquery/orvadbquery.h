// The query library: sessions on SQLite files, transactions, query builders.
#ifndef ORVADBQUERY_ORVADBQUERY_H_
#define ORVADBQUERY_ORVADBQUERY_H_

#include "orvadbquery/condition.h"
#include "orvadbquery/query.h"
#include "orvadbquery/session.h"
#include "orvadbquery/split.h"
#include "orvadbquery/transaction.h"

#endif  // ORVADBQUERY_ORVADBQUERY_H_
