// Frames through real pipes: whole, cut short, too large, at the end of
// input, and read through interrupting signals.

#include "base/child_process.h"
#include "base/framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace clipvane {
namespace {

using namespace std::string_literals;

// The four bytes of a frame's length.
std::string length(std::uint32_t size)
{
    std::string bytes;
    // Lowest byte first, so length(5) gives 05 00 00 00. Building the length by hand lets a case
    // announce more bytes than it then supplies, which encode_frame would not do.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(char((size >> (8 * i)) & 0xff));
    return bytes;
}

// Owns both ends of a pipe, so that a test can close one early with reset() and have the other
// closed when it returns.
struct pipe_ends {
    unique_fd read, write;
    pipe_ends()
    {
        int fds[2];
        // EXPECT, because the ASSERT macros contain a return statement that does not compile in a
        // constructor.
        EXPECT_EQ(::pipe(fds), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Each entry of reads is the outcome of one read_frame call on the same pipe, in order. Input that
// stops inside the four length bytes counts as end, while input that stops after a complete length
// but inside the body counts as cut_short.
TEST(Framing, ReadsEachWayAnInputCanEnd)
{
    const struct {
        const char *label;
        // Inputs holding zero bytes need the s suffix: without it the string would stop at the
        // first zero.
        std::string input; // all there is: the writing end is closed after it
        std::vector<frame_read> reads;
        std::vector<std::string> bodies; // of the reads that gave a frame
    } cases[] = {
        {"nothing", "", {frame_read::end}, {}},
        {"one frame, then the end", encode_frame("abc"), {frame_read::frame, frame_read::end}, {"abc"}},
        {"an empty frame", encode_frame(""), {frame_read::frame, frame_read::end}, {""}},
        {"any bytes", encode_frame("a\0b\n\xff"s), {frame_read::frame}, {"a\0b\n\xff"s}},
        {"two frames", encode_frame("one") + encode_frame("two"),
         {frame_read::frame, frame_read::frame, frame_read::end}, {"one", "two"}},
        {"a length cut short", "\x05\x00"s, {frame_read::end}, {}},
        {"a body cut short", length(5) + "ab", {frame_read::cut_short}, {}},
        {"a frame, then a body cut short", encode_frame("ok") + length(9) + "x",
         {frame_read::frame, frame_read::cut_short}, {"ok"}},
        {"a length over the largest", length(max_frame_size + 1) + "abc", {frame_read::too_large}, {}},
        {"a length of 4 GiB less one", "\xff\xff\xff\xff"s, {frame_read::too_large}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        pipe_ends pipe;
        // Everything is written before anything is read, on one thread, so an input must fit in
        // the pipe's own buffer or this would block for good.
        ASSERT_TRUE(write_all(pipe.write.get(), c.input));
        // A read sees the end of input only when no writing end is open; otherwise the last read
        // would wait forever.
        pipe.write.reset();
        std::vector<std::string> bodies;
        for (frame_read expected : c.reads) {
            std::string body;
            const frame_read got = read_frame(pipe.read.get(), body);
            // Outcomes other than frame come last in each case, so the frames so far plus one is
            // the number of this read.
            ASSERT_EQ(int(got), int(expected)) << "read " << bodies.size() + 1;
            if (got == frame_read::frame)
                bodies.push_back(body);
        }
        EXPECT_EQ(bodies, c.bodies);
    }
}

// An incomplete frame gives nullopt and leaves the buffer untouched, so a caller can append more
// bytes and try again. A whole one is cut off the front: after "abc" is taken, length(2) + "x"
// stays behind.
TEST(Framing, TakesFramesOffABuffer)
{
    const struct {
        const char *label;
        std::string buffer;
        std::optional<std::string> body;
        std::string left;
    } cases[] = {
        {"empty", "", std::nullopt, ""},
        {"a length cut short", "\x03\x00\x00"s, std::nullopt, "\x03\x00\x00"s},
        {"a body cut short", length(3) + "ab", std::nullopt, length(3) + "ab"},
        {"a whole frame", encode_frame("abc"), "abc", ""},
        {"a frame and the start of the next", encode_frame("abc") + length(2) + "x", "abc", length(2) + "x"},
        {"an empty frame", encode_frame(""), "", ""},
        {"the largest length", length(max_frame_size) + "x", std::nullopt, length(max_frame_size) + "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string buffer = c.buffer;
        EXPECT_EQ(take_frame(buffer), c.body);
        EXPECT_EQ(buffer, c.left);
    }
    // The largest length itself is merely incomplete in the table above; one more throws, though
    // no byte of the body is there.
    std::string too_large = length(max_frame_size + 1);
    EXPECT_THROW(take_frame(too_large), std::runtime_error);
}

TEST(Framing, AFrameOverItsReadersLimitIsRefusedByItsLengthAlone)
{
    // The limit is inclusive: with a limit of 10, a length of 11 is refused before any body
    // arrives, and a length of 10 waits for the rest.
    EXPECT_EQ(split_frame(length(11), 10).found, frame_split::state::too_large);
    EXPECT_EQ(split_frame(length(10) + "abc", 10).found, frame_split::state::incomplete);
    const std::string bytes = encode_frame("abc") + "next";
    const frame_split whole = split_frame(bytes, 10);
    EXPECT_EQ(whole.found, frame_split::state::whole);
    EXPECT_EQ(whole.body, "abc");
    // Four bytes of length and three of body; the trailing "next" is not counted, so size is also
    // where the following frame starts.
    EXPECT_EQ(whole.size, 7u);
}

TEST(Framing, WritesFramesAndSaysWhenNobodyReads)
{
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end the process
    // before write_frame could return false.
    ignore_sigpipe();
    pipe_ends pipe;
    ASSERT_TRUE(write_frame(pipe.write.get(), "a\0b"s));
    std::string body;
    ASSERT_EQ(read_frame(pipe.read.get(), body), frame_read::frame);
    EXPECT_EQ(body, "a\0b"s);
    pipe.read.reset();
    EXPECT_FALSE(write_frame(pipe.write.get(), "gone"));
}

// Changed inside a signal handler, where an ordinary int would not be safe to share with the code
// it interrupts.
std::atomic<int> interruptions{0};

void count_interruption(int)
{
    ++interruptions;
}

// Signals without SA_RESTART make a blocked read fail with EINTR; the
// frame still arrives whole, however it is cut up.
TEST(Framing, ReadsThroughInterruptedAndShortReads)
{
    // The empty braces zero sa_flags, which is what leaves SA_RESTART out.
    struct sigaction action {}, previous {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    interruptions = 0;

    pipe_ends pipe;
    // Two frames back to back show that the first read takes no byte of the second.
    const std::string sent = encode_frame("interrupted, byte by byte") + encode_frame("and again");
    const pthread_t reading_thread = ::pthread_self();
    std::atomic<bool> read_all{false};
    std::thread writer([&] {
        for (char byte : sent) {
            // Until the reader has taken it, keep knocking: one of these
            // lands while it waits in read.
            for (int knock = 0; knock < 3 && !read_all; ++knock) {
                ::pthread_kill(reading_thread, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(::write(pipe.write.get(), &byte, 1), 1);
        }
    });
    // Outcomes are kept and checked after the join: an ASSERT returning from here would destroy a
    // running std::thread, which terminates the program.
    std::string first, second;
    const frame_read one = read_frame(pipe.read.get(), first);
    const frame_read two = read_frame(pipe.read.get(), second);
    read_all = true;
    // The join comes before the old handler is restored, since a late knock would otherwise meet
    // the default action of SIGUSR1 and end the process.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(one, frame_read::frame);
    EXPECT_EQ(first, "interrupted, byte by byte");
    EXPECT_EQ(two, frame_read::frame);
    EXPECT_EQ(second, "and again");
    // Without this the test could pass with no signal ever delivered.
    EXPECT_GT(interruptions.load(), 0);
}

} // namespace
} // namespace clipvane
