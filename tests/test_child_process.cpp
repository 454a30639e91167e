// Child processes for real: what they are given, how they end, and the
// words for it.

#include "base/child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace clipvane {
namespace {

using namespace std::literals;

// All three streams are pipes here, so whoever starts this setup must feed or close the input and
// read or close the outputs. Tests that want other streams change the fields afterwards.
child_setup shell(const std::string &script)
{
    child_setup setup;
    setup.argv = {"/bin/sh", "-c", script};
    setup.in = setup.out = setup.err = child_stream::pipe;
    return setup;
}

// With the defaults the watch has just a time limit. The token is passed on as a pointer, without
// ownership, so it must outlive the run.
child_watch limits(std::chrono::milliseconds timeout, bool output_is_progress = false,
                   const cancel_token *cancel = nullptr, std::function<bool()> stop = {})
{
    child_watch watch;
    watch.timeout = timeout;
    watch.output_is_progress = output_is_progress;
    watch.cancel = cancel;
    watch.stop = std::move(stop);
    return watch;
}

// Runs `setup` to its end under `watch`, with `input`.
child_run run(const child_setup &setup, const child_watch &watch = limits(30s), const std::string &input = {})
{
    child_process child;
    const std::optional<start_failure> failed = child.start(setup);
    // An EXPECT, since GoogleTest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. The empty result then stops the caller at its own checks.
    EXPECT_FALSE(failed) << "error " << (failed ? failed->error : 0);
    if (failed)
        return {};
    return child.run_to_end(input, watch);
}

TEST(ChildProcess, RunsToItsEndWithItsInputAndOutputs)
{
    // The s suffix keeps all 14 bytes, the null included; a plain literal would end at the null.
    // cat copies until its input is closed, so the message and the exit status 3 also show that
    // run_to_end closed it.
    const child_run r = run(shell("cat; printf 'to stderr' >&2; exit 3"), limits(30s), "the input\n\0end"s);
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(WIFEXITED(*r.status));
    EXPECT_EQ(ending_text(*r.status), "exit status 3");
    EXPECT_EQ(r.out, "the input\n\0end"s);
    EXPECT_EQ(r.err, "to stderr");
    EXPECT_EQ(r.killed, child_kill::none);
}

TEST(ChildProcess, EndsThatAreNotExits)
{
    cancel_token cancelled;
    // Set before the child starts, so the case covers a token that is already cancelled when the
    // watch begins.
    cancelled.cancel();
    const struct {
        const char *label;
        // The sleepers use exec so that the shell becomes the sleep. A kill then hits the sleeper
        // itself and leaves no grandchild holding the pipes open. Twelve sleeps of 0.2 s make 2.4
        // s, past the 2 s limit although no single pause comes near it.
        std::string script;
        child_watch watch;
        std::optional<std::string> ending; // absent: killed
        child_kill killed;
    } cases[] = {
        {"killed by a signal of its own", "kill -9 $$", limits(30s), "signal 9", child_kill::none},
        {"over its time", "exec sleep 60", limits(200ms), std::nullopt, child_kill::over_time},
        {"cancelled", "exec sleep 60", limits(30s, false, &cancelled), std::nullopt, child_kill::cancelled},
        {"stopped", "exec sleep 60", limits(30s, false, nullptr, [] { return true; }), std::nullopt,
         child_kill::stopped},
        // Output as progress: a dot every 0.2 s keeps a child with 2 s
        // going for longer than 2 s; the same child without progress
        // counted is over a shorter limit.
        {"making progress", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do printf .; sleep 0.2; done", limits(2s, true),
         "exit status 0", child_kill::none},
        {"output not counted as progress", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do printf .; sleep 0.2; done",
         limits(500ms), std::nullopt, child_kill::over_time},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const child_run r = run(shell(c.script), c.watch);
        // A killed run is expected to have no status, so ending_text is called just when there is
        // one, and two absent values compare equal.
        EXPECT_EQ(r.status ? std::optional<std::string>(ending_text(*r.status)) : std::nullopt, c.ending);
        EXPECT_EQ(r.killed, c.killed);
    }
}

TEST(ChildProcess, GetsTheEnvironmentAndNameItIsGiven)
{
    child_setup setup = shell("printf '%s|%s|%s' \"$0\" \"$ONLY\" \"${HOME:-none}\"");
    setup.program = "/bin/sh";
    // The file run and the name given are separate: program names the shell, while argv[0] is what
    // sh reports as $0 when nothing follows the script.
    setup.argv[0] = "the-name-it-sees";
    // The list replaces our environment and does not add to it: HOME is unset in the child, which
    // therefore prints "none".
    setup.environment = std::vector<std::string>{"ONLY=this"};
    EXPECT_EQ(run(setup).out, "the-name-it-sees|this|none");
}

TEST(ChildProcess, GetsOnlyTheDescriptorsHandedDown)
{
    // Our descriptors are close-on-exec, as all of ours are: only those
    // handed down reach the child, at the numbers asked for.
    const struct {
        const char *label;
        bool hand_down;
        int its_number; // -1: the same as ours
        std::string expected;
    } cases[] = {
        {"not handed down", false, -1, ""},
        {"at its own number", true, -1, "reached"},
        {"as another number", true, 7, "reached"},
        {"as standard output", true, STDOUT_FILENO, "reached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Owned from here on, so a failed ASSERT further down still closes both ends.
        unique_fd read_end(fds[0]), write_end(fds[1]);
        const int number = c.its_number < 0 ? write_end.get() : c.its_number;
        // As the writer's tools reach its files in memory.
        child_setup setup = shell("printf reached 2>/dev/null >/proc/self/fd/" + std::to_string(number));
        // A pipe for standard output would compete for number 1 with the descriptor handed down to
        // it.
        if (c.its_number == STDOUT_FILENO)
            setup.out = child_stream::inherit;
        // The pair is our number first, then the number the child is to see.
        if (c.hand_down)
            setup.hand_down = {{write_end.get(), number}};
        child_process child;
        ASSERT_FALSE(child.start(setup));
        // Our own write end has to go before the read below: while it is open the pipe has no end,
        // and the case that hands nothing down would block for good.
        write_end.reset();
        child.close_input();
        if (setup.out == child_stream::pipe)
            child.close_pipes();
        // Waiting before reading cannot block the child, as the seven bytes of "reached" fit in
        // the pipe's buffer.
        const std::optional<int> status = child.wait();
        ASSERT_TRUE(status);
        std::string got(64, '\0');
        const ssize_t n = ::read(read_end.get(), got.data(), got.size());
        // A failed read gives -1, which is taken as 0 bytes and so compares as an empty string.
        got.resize(std::size_t(std::max<ssize_t>(n, 0)));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ChildProcess, AStreamOfNullReadsNothing)
{
    child_setup setup = shell("cat; echo done");
    // cat meets the end of its input at once and prints nothing, so "done" is the whole output.
    setup.in = child_stream::null;
    setup.out = child_stream::pipe;
    child_process child;
    ASSERT_FALSE(child.start(setup));
    std::string out(64, '\0');
    std::size_t got = 0;
    // Reads may come in pieces, so each goes behind the last until the child's end closes the
    // pipe. Five bytes are expected and there is room for 64.
    for (ssize_t n; (n = ::read(child.output(), out.data() + got, out.size() - got)) > 0;)
        got += std::size_t(n);
    out.resize(got);
    EXPECT_EQ(out, "done\n");
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(ending_text(*status), "exit status 0");
}

TEST(ChildProcess, SaysWhichStepOfStartingFailed)
{
    child_setup missing = shell("");
    // Started without a shell, so the failure is that of running the program itself; a shell would
    // start well and exit with 127.
    missing.argv = {"/nonexistent/program"};
    child_process child;
    const std::optional<start_failure> failed = child.start(missing);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->making_pipe);
    EXPECT_EQ(failed->error, ENOENT);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.input(), -1);
}

// Opens descriptors until no more may be, then tries to start a child:
// exits 0 when that fails for the pipes, with EMFILE.
[[noreturn]] void start_without_descriptors()
{
    // A low limit lets the loop below use up the descriptors in a few steps.
    const rlimit few{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    while (::dup(STDERR_FILENO) >= 0) {
    }
    child_process c;
    const std::optional<start_failure> f = c.start(shell("true"));
    // Leaves at once, without destructors or exit handlers, so the status carries the verdict
    // alone: 0 if every condition holds.
    std::_Exit(f && f->making_pipe && f->error == EMFILE && !c.running() ? 0 : 1);
}

TEST(ChildProcessDeathTest, SaysWhenItsPipesCannotBeMade)
{
    // The statement runs in a process of its own, so the lowered limit and the used-up descriptors
    // do not reach the other tests.
    EXPECT_EXIT(start_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, KilledReapedAndGoneWithItsObject)
{
    child_setup sleeper;
    sleeper.argv = {"/bin/sleep", "60"};
    int pid = 0;
    {
        child_process child;
        ASSERT_FALSE(child.start(sleeper));
        // Copied out because the object is gone when the number is checked again.
        pid = child.pid();
        ASSERT_TRUE(clipvane::testing::process_running(pid));
    }
    // Checked without any waiting: the destructor must have ended the child by the time it
    // returns.
    EXPECT_FALSE(clipvane::testing::process_running(pid));

    child_process child;
    ASSERT_FALSE(child.start(sleeper));
    child.kill();
    const std::optional<int> status = child.reap(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(ending_text(*status), "signal 9");
    EXPECT_FALSE(child.running());
}

// A child not gone within its grace is not forgotten: it is reaped once it
// ends, however late, and never stays a zombie of a long-lived program.
TEST(ChildProcess, OneNotGoneInItsGraceIsReapedWhenItEnds)
{
    child_setup reader;
    reader.argv = {"/bin/cat"};
    reader.in = child_stream::pipe;
    reader.out = child_stream::null;
    child_process child;
    ASSERT_FALSE(child.start(reader));
    const int pid = child.pid();
    // Still running (it waits for its input): not reaped within no grace.
    EXPECT_FALSE(child.reap(0ms));
    // The object has let go of the child although the process still runs, which is why the number
    // was taken beforehand.
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(clipvane::testing::process_running(pid));
    child.close_input(); // now it ends
    // A process keeps its entry in /proc until it is reaped, even as a zombie, so the entry going
    // away proves the reaping.
    const QString entry = QStringLiteral("/proc/%1").arg(pid);
    for (auto until = std::chrono::steady_clock::now() + 120s;
         QFileInfo::exists(entry) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(QFileInfo::exists(entry)) << "left a zombie";
}

TEST(ChildProcess, TimeLimitsInWords)
{
    // Whole seconds carry no fraction; others get three digits, padded with zeros: 2050 ms is
    // "2.050", not "2.50".
    const struct {
        std::chrono::milliseconds budget;
        const char *seconds;
    } cases[] = {{1000ms, "1"}, {30s, "30"}, {1500ms, "1.500"}, {2050ms, "2.050"}, {1ms, "0.001"}, {0ms, "0"}};
    for (const auto &c : cases)
        EXPECT_EQ(seconds_text(c.budget), c.seconds) << c.budget.count();
    EXPECT_EQ(over_time_text(1500ms), "did not finish within 1.500 s");
}

} // namespace
} // namespace clipvane
