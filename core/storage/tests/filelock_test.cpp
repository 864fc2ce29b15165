#include "filelock.h"

#include <gtest/gtest.h>

#include <chrono>

// What is left of a deadline, waited for from the moment it is asked, ends
// the wait at the deadline or after it, never a fraction of a millisecond
// before: a load told to wait five seconds for the lock waits five.
TEST(LockDeadline, AWaitForWhatIsLeftNeverEndsBeforeTheDeadline)
{
    using namespace std::chrono;
    constexpr auto asked = milliseconds(50);
    // A fraction of a millisecond goes by before the wait asks; a left()
    // cut down to whole milliseconds then loses the rest of that one.
    for (const auto fraction : {microseconds(100), microseconds(300), microseconds(500), microseconds(900)}) {
        const auto started = steady_clock::now();
        const datafile::Deadline deadline(asked);
        while (steady_clock::now() - started < fraction) {
        }
        const auto asking = steady_clock::now();
        const nanoseconds waitEnds = asking - started + deadline.left();
        EXPECT_GE(waitEnds, asked) << "asked " << duration<double, std::micro>(fraction).count()
                                   << " µs after the deadline was set";
    }
    EXPECT_EQ(datafile::Deadline(milliseconds(0)).left(), milliseconds(0));
}
