#include "engine/reader_pool.h"

#include "base/child_process.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace clipvane {

namespace {

using clock = std::chrono::steady_clock;

// The number the scanned folder's handle has in each reader.
constexpr int folder_in_reader = 3;

[[noreturn]] void fail(const QString &what, int error_number)
{
    throw std::runtime_error(
        (what + QStringLiteral(": ") + system_reason(error_number)).toStdString());
}

// How many readers the open-file limit leaves room for: each takes two
// descriptors here, and the program needs some of its own.
int reader_limit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 1024;
    return int(std::max<rlim_t>(1, (std::min<rlim_t>(files.rlim_cur, 4096) - 32) / 2));
}

// The memory cap a reader really gets: 1 GiB, or less when this process
// was started with a lower limit (which a reader cannot raise).
QString memory_cap_text()
{
    rlimit memory{};
    if (::getrlimit(RLIMIT_AS, &memory) == 0 && memory.rlim_cur != RLIM_INFINITY
        && memory.rlim_cur < protocol::memory_cap_bytes)
        return QStringLiteral("%1 MiB").arg(memory.rlim_cur >> 20);
    return QStringLiteral("1 GiB");
}

// Why a reader that was reading a file is gone.
QString death_reason(std::optional<int> status)
{
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == protocol::out_of_memory_status)
        return QStringLiteral("the media library used more than %1 of memory").arg(memory_cap_text());
    if (status)
        return QStringLiteral("the media library stopped on this file (%1)")
            .arg(QString::fromStdString(ending_text(*status)));
    return QStringLiteral("the media library stopped on this file");
}

// A reader process that ended by itself, and its wait status (absent when
// it was left behind).
struct reader_gone {
    std::optional<int> status;
};

// One reader process, the file it is reading, its time and what it has
// sent of its reply so far.
class reader {
public:
    bool running() const { return child_.running(); }
    bool busy() const { return file_.has_value(); }
    std::size_t file() const { return *file_; }
    int output() const { return child_.output(); }
    clock::time_point deadline() const { return deadline_; }

    // Starts the reader process in `folder`. Throws std::runtime_error
    // when it cannot be started.
    void start(const scan_settings &settings, int folder)
    {
        child_setup setup;
        setup.argv = {settings.reader_program, "--parent", std::to_string(::getpid()),
                      "--folder", std::to_string(folder_in_reader)};
        setup.hand_down = {{folder, folder_in_reader}};
        if (settings.library_defaults)
            setup.argv.push_back("--library-defaults");
        setup.in = child_stream::pipe;
        setup.out = child_stream::pipe;
        if (const std::optional<start_failure> failed = child_.start(setup)) {
            if (failed->making_pipe)
                fail(QStringLiteral("Cannot start a reader"), failed->error);
            fail(QStringLiteral("Cannot start the reader %1").arg(display_path(settings.reader_program)),
                 failed->error);
        }
    }

    // Asks it to read file `index` at `path` by `deadline`; false when it
    // died between two files (it is then stopped, the file never read).
    bool send(std::size_t index, const std::string &path, clock::time_point deadline)
    {
        if (!write_all(child_.input(), protocol::encode_request(path))) {
            stop();
            return false;
        }
        file_ = index;
        received_.clear();
        deadline_ = deadline;
        return true;
    }

    // Reads what it sent: nothing whole yet (std::monostate), its reply,
    // or the end of its output, when it died while reading the file.
    // Throws std::runtime_error when it speaks nonsense (it is then stopped).
    std::variant<std::monostate, protocol::reply, reader_gone> on_readable()
    {
        char buffer[65536];
        const ssize_t n = ::read(child_.output(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return {};
        if (n <= 0) {
            child_.close_pipes();
            return reader_gone{child_.reap(std::chrono::seconds(1))};
        }
        received_.append(buffer, std::size_t(n));
        std::optional<std::string> body;
        try {
            body = take_frame(received_);
        } catch (const std::exception &) {
            stop();
            throw std::runtime_error("A reader sent a reply that is too large");
        }
        if (!body)
            return {};
        std::optional<protocol::reply> reply = protocol::decode_reply(*body);
        if (!reply || !received_.empty()) {
            stop();
            throw std::runtime_error("A reader sent a reply that cannot be read");
        }
        return std::move(*reply);
    }

    // True when past its deadline with no reply waiting: a reply that
    // arrived in time is never taken for one over its time.
    bool over_time(clock::time_point now) const
    {
        if (now < deadline_)
            return false;
        pollfd check{child_.output(), POLLIN, 0};
        return !(::poll(&check, 1, 0) > 0 && (check.revents & POLLIN));
    }

    // Moves its deadline on by time this process spent stopped.
    void postpone(clock::duration late) { deadline_ += late; }

    // Its file is done with; it is idle.
    std::size_t take_file()
    {
        const std::size_t index = *file_;
        file_.reset();
        return index;
    }

    // Kills it and waits for it up to a second; it is idle and gone.
    void stop()
    {
        child_.kill();
        child_.reap(std::chrono::seconds(1));
        file_.reset();
    }

    // For stopping many at once: kill() them all, then reap() each.
    void kill() { child_.kill(); }
    void reap(std::chrono::milliseconds grace) { child_.reap(grace); }

private:
    child_process child_;
    std::optional<std::size_t> file_;
    clock::time_point deadline_;
    std::string received_;
};

// Reads the files through its readers; see read_files.
class reader_pool {
public:
    reader_pool(int folder, const std::vector<std::string> &paths, const scan_settings &settings,
                const std::function<void(std::size_t, read_outcome)> &done, const cancel_token *cancel)
        : folder_(folder), paths_(paths), settings_(settings), done_(done), cancel_(cancel), attempts_(paths.size(), 0)
    {
        int jobs = settings.jobs;
        if (jobs <= 0)
            jobs = int(std::max(1u, std::thread::hardware_concurrency()));
        readers_ = std::vector<reader>(
            std::min<std::size_t>(std::size_t(std::min(jobs, reader_limit())), paths.size()));
    }

    // Every reader still running is killed; all of them are waited for
    // within one second together.
    ~reader_pool()
    {
        for (reader &r : readers_)
            r.kill();
        const auto give_up = clock::now() + std::chrono::seconds(1);
        for (reader &r : readers_)
            r.reap(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(give_up - clock::now(), clock::duration::zero())));
    }

    reader_pool(const reader_pool &) = delete;
    reader_pool &operator=(const reader_pool &) = delete;

    // False when cancelled.
    bool run()
    {
        while (finished_ < paths_.size()) {
            if (cancelled())
                return false;
            hand_out();
            if (!watch())
                continue; // every hand-out failed; start fresh readers
            const int ready = wait();
            if (cancelled())
                return false;
            for (std::size_t i = 0; i < owners_.size(); ++i)
                handle(*owners_[i], ready > 0 ? watched_[i].revents : 0);
        }
        return true;
    }

private:
    bool cancelled() const { return cancel_ && cancel_->cancelled(); }

    // The next file to hand out: one to read again first, then the next
    // in order.
    std::optional<std::size_t> next_file()
    {
        if (!retry_.empty()) {
            const std::size_t index = retry_.front();
            retry_.pop_front();
            return index;
        }
        if (next_ < paths_.size())
            return next_++;
        return std::nullopt;
    }

    // Gives every idle reader a file, starting readers as needed.
    void hand_out()
    {
        for (reader &r : readers_) {
            if (r.busy())
                continue;
            const std::optional<std::size_t> index = next_file();
            if (!index)
                break;
            if (!r.running() && !start(r)) {
                retry_.push_front(*index);
                continue;
            }
            // One that died between two files never read this one.
            if (!r.send(*index, paths_[*index], clock::now() + settings_.file_timeout))
                retry_.push_back(*index);
        }
    }

    // Starts `r`; false when it cannot be started while others run (a
    // process limit reached: go on with those). Throws when none runs.
    bool start(reader &r)
    {
        try {
            r.start(settings_, folder_);
            return true;
        } catch (const std::exception &) {
            if (std::none_of(readers_.begin(), readers_.end(), [](const reader &o) { return o.running(); }))
                throw;
            return false;
        }
    }

    // The busy readers' outputs, and the cancel, to wait on; false when
    // no reader is busy.
    bool watch()
    {
        watched_.clear();
        owners_.clear();
        for (reader &r : readers_) {
            if (!r.busy())
                continue;
            watched_.push_back({r.output(), POLLIN, 0});
            owners_.push_back(&r);
        }
        if (cancel_)
            watched_.push_back({cancel_->wait_fd(), POLLIN, 0});
        return !owners_.empty();
    }

    // Waits until a reader has something to say, the nearest deadline or
    // the cancel; the number of descriptors ready.
    int wait()
    {
        auto nearest = clock::time_point::max();
        for (const reader *r : owners_)
            nearest = std::min(nearest, r->deadline());
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - clock::now());
        const int timeout = int(std::clamp<std::int64_t>(wait.count() + 1, 0, 60000));
        const auto wake_due = clock::now() + std::chrono::milliseconds(timeout);
        const int ready = ::poll(watched_.data(), nfds_t(watched_.size()), timeout);
        if (ready < 0 && errno != EINTR)
            fail(QStringLiteral("Cannot wait for the readers"), errno);
        // Woken far later than asked: this process was stopped (Ctrl-Z,
        // SIGSTOP) or starved, and its readers with it. That time is not
        // the files' fault.
        const auto late = clock::now() - wake_due;
        if (late > std::chrono::milliseconds(250)) {
            for (reader &r : readers_)
                r.postpone(late);
        }
        return ready;
    }

    // Acts on what a busy reader's output showed after the wait.
    void handle(reader &r, short revents)
    {
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            auto heard = r.on_readable();
            if (protocol::reply *reply = std::get_if<protocol::reply>(&heard))
                finish(r.take_file(), {std::move(*reply), {}});
            else if (const reader_gone *gone = std::get_if<reader_gone>(&heard))
                on_death(r, gone->status);
            return;
        }
        if (r.over_time(clock::now())) {
            const std::size_t index = r.take_file();
            r.stop();
            finish(index, {std::nullopt, QString::fromStdString(over_time_text(settings_.file_timeout))});
        }
    }

    // A reader died while reading its file.
    void on_death(reader &r, std::optional<int> status)
    {
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != protocol::out_of_memory_status) {
            // Not the library: the reader itself cannot run (a missing
            // library, a loader failure).
            throw std::runtime_error(QStringLiteral("Cannot start the reader %1: it exited with status %2")
                                         .arg(display_path(settings_.reader_program))
                                         .arg(WEXITSTATUS(*status))
                                         .toStdString());
        }
        // A file whose reader was killed by a signal is tried once more on
        // a fresh reader: the signal may have come from outside (the OOM
        // killer, a user's kill) rather than from the library.
        if (status && WIFSIGNALED(*status) && attempts_[r.file()]++ == 0) {
            retry_.push_back(r.take_file());
            return;
        }
        finish(r.take_file(), {std::nullopt, death_reason(status)});
    }

    void finish(std::size_t index, read_outcome outcome)
    {
        ++finished_;
        done_(index, std::move(outcome));
    }

    const int folder_;
    const std::vector<std::string> &paths_;
    const scan_settings &settings_;
    const std::function<void(std::size_t, read_outcome)> &done_;
    const cancel_token *cancel_;
    std::vector<reader> readers_;
    std::vector<unsigned char> attempts_; // per file: readers of it a signal ended
    std::size_t next_ = 0;                // the next file never handed out
    std::size_t finished_ = 0;
    std::deque<std::size_t> retry_;       // files to hand out again: their reader died before it got them
    std::vector<pollfd> watched_;         // kept between waits: no allocation per wait
    std::vector<reader *> owners_;        // the reader of each of watched_, but the cancel
};

} // namespace

bool read_files(int folder, const std::vector<std::string> &paths, const scan_settings &settings,
                const std::function<void(std::size_t, read_outcome)> &done,
                const cancel_token *cancel)
{
    reader_pool pool(folder, paths, settings, done, cancel);
    return pool.run();
}

} // namespace clipvane
