// Thread tables for the concurrency tests.
//
// The perturbing table wraps the POSIX table and yields (sched_yield, or a
// sleep of a few microseconds, chosen at random) around lock, unlock, sleep
// and wake, so that interleavings that are rare in production come up in a
// handful of runs. Every other slot is the POSIX one.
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
	perturb
};

// Installs the chosen table as kel_thread (initialising the POSIX table on
// first use). Fails the test if kel_pthread_init fails.
void use_table(Table t);

// The POSIX table, and the perturbing table that wraps it.
KelThread *posix_table();
KelThread *perturb_table();

inline const auto kAllTables = testing::Values(Table::posix, Table::perturb);

// "posix" or "perturb", for parameterized test names.
std::string table_name(const testing::TestParamInfo<Table> &info);

// Prints the table by name, so that test listings stay the same from run to run.
inline void
PrintTo(Table t, std::ostream *os)
{
	*os << (t == Table::posix ? "posix" : "perturb");
}

} // namespace kelpeer

#endif
