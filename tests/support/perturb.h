// Thread tables for the concurrency tests.
//
// The perturbing table wraps the POSIX table and yields (sched_yield, or a
// sleep of a few microseconds, chosen at random) around lock, unlock, sleep
// and wake, so that interleavings that are rare in production come up in a
// handful of runs. The preempting table gives the processor up just before
// every lock (a yield, or a sleep of up to 50 microseconds), as if the
// thread were preempted there: a thread that should have kept going finds
// the state changed under it. Every other slot is the POSIX one.
//
// Objects belong to the table that prepared them: switch tables only when
// every client and lock prepared under the current one has been freed.
//
//	class MuxTest : public testing::TestWithParam<kelpeer::Table> {
//		void SetUp() override { kelpeer::use_table(GetParam()); }
//	};
//	INSTANTIATE_TEST_SUITE_P(Tables, MuxTest, kelpeer::kAllTables, kelpeer::table_name);
#ifndef KEL_TEST_PERTURB_H
#define KEL_TEST_PERTURB_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kel.h"

namespace kelpeer {

enum class Table {
	posix,
	perturb,
	preempt
};

// Installs the chosen table as kel_thread (initialising the POSIX table on
// first use). Fails the test if kel_pthread_init fails.
void use_table(Table t);

// The POSIX table, and the perturbing and preempting tables that wrap it.
KelThread *posix_table();
KelThread *perturb_table();
KelThread *preempt_table();

inline const auto kAllTables = testing::Values(Table::posix, Table::perturb);
inline const auto kThreeTables = testing::Values(Table::posix, Table::perturb, Table::preempt);

// "posix", "perturb" or "preempt".
const char *table_label(Table t);
// The same, for parameterized test names.
std::string table_name(const testing::TestParamInfo<Table> &info);

// Prints the table by name, so that test listings stay the same from run to run.
inline void
PrintTo(Table t, std::ostream *os)
{
	*os << table_label(t);
}

} // namespace kelpeer

#endif
