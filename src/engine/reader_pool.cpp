#include "engine/reader_pool.h"

#include "base/child_process.h"
#include "base/framing.h"
#include "base/helper_programs.h"
#include "base/memory_limit.h"
#include "base/sandbox_status.h"
#include "base/system_text.h"
#include "base/unique_fd.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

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

// A time in words: whole minutes as "N min", anything else as "N s".
QString duration_text(std::chrono::milliseconds time)
{
    if (time.count() > 0 && time.count() % 60000 == 0)
        return QStringLiteral("%1 min").arg(time.count() / 60000);
    return QString::fromStdString(seconds_text(time)) + QStringLiteral(" s");
}

// How far a reader has got: its processor time and every byte it has
// read. Either changing is progress.
struct progress {
    std::uint64_t processor_ns = 0;
    std::uint64_t bytes_read = 0;
    bool operator==(const progress &o) const
    {
        return processor_ns == o.processor_ns && bytes_read == o.bytes_read;
    }
};

// The progress of process `pid`; std::nullopt where the system does not
// tell (then files are timed by the clock on the wall).
std::optional<progress> progress_of(pid_t pid)
{
#ifdef __linux__
    clockid_t cpu_clock;
    timespec used{};
    if (::clock_getcpuclockid(pid, &cpu_clock) != 0 || ::clock_gettime(cpu_clock, &used) != 0)
        return std::nullopt;
    progress p;
    p.processor_ns = std::uint64_t(used.tv_sec) * 1000000000u + std::uint64_t(used.tv_nsec);
    // rchar counts bytes read from network file systems too; read_bytes
    // counts only block devices.
    const std::string io = "/proc/" + std::to_string(pid) + "/io";
    if (const unique_fd fd{::open(io.c_str(), O_RDONLY | O_CLOEXEC)}) {
        char text[512];
        const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            if (const char *rchar = std::strstr(text, "rchar:"))
                p.bytes_read = std::strtoull(rchar + 6, nullptr, 10);
        }
    }
    return p;
#else
    (void)pid;
    return std::nullopt;
#endif
}

} // namespace

std::size_t reader_count(int jobs, std::size_t files, std::uint64_t open_file_limit)
{
    // Each reader takes two descriptors here, and the program needs some
    // of its own. Signed: a limit below 32 leaves room for one.
    std::int64_t room = 1024;
    if (open_file_limit != std::uint64_t(RLIM_INFINITY))
        room = (std::int64_t(std::min<std::uint64_t>(open_file_limit, 4096)) - 32) / 2;
    if (files == 0)
        return 0;
    const std::int64_t readers = std::min<std::int64_t>({std::int64_t(std::max(jobs, 1)), room,
                                                         std::int64_t(std::min<std::size_t>(files, 1u << 20))});
    return std::size_t(std::max<std::int64_t>(readers, 1));
}

namespace {

// The memory a reader really gets: `limit`, or less when this process was
// started with a lower limit (which a reader cannot raise).
std::uint64_t reader_memory(std::uint64_t limit)
{
    rlimit memory{};
    if (::getrlimit(RLIMIT_AS, &memory) == 0 && memory.rlim_cur != RLIM_INFINITY && memory.rlim_cur < limit)
        return memory.rlim_cur;
    return limit;
}

QString over_memory_text(std::uint64_t bytes)
{
    return QStringLiteral("the media library used more than %1 of memory")
        .arg(QString::fromStdString(memory_text(bytes)));
}

// Why a reader that was reading a file is gone; `memory`: what it could
// map at most.
QString death_reason(std::optional<int> status, std::uint64_t memory)
{
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == protocol::out_of_memory_status)
        return over_memory_text(reader_memory(memory));
    if (status)
        return QStringLiteral("the media library stopped on this file (%1)")
            .arg(QString::fromStdString(ending_text(*status)));
    return QStringLiteral("the media library stopped on this file");
}

QString oversize_text()
{
    return QStringLiteral("the media library returned more than %1 for this file")
        .arg(QString::fromStdString(memory_text(protocol::max_reply_size)));
}

// What a reader's output showed: the replies it finished, in order, each
// answering its request; whether it then broke the protocol, and why; and
// when it ended by itself, its wait status (absent when it was left
// behind).
struct heard {
    std::vector<protocol::reply> replies;
    std::optional<QString> fault;
    // The fault is a second reply to the request it last answered, or
    // comes when no request is outstanding: that file is the one to blame.
    bool blame_last = false;
    bool gone = false;
    std::optional<int> status;
};

// Which limit a reader's file went over.
enum class over { none, processor_time, stall };

// One reader process, the files handed to it (the first being read, the
// next already waiting in its pipe, so that it never waits for us), the
// time of the file it is reading and what it has sent of its reply so far.
class reader {
public:
    bool running() const { return child_.running(); }
    bool busy() const { return !files_.empty(); }
    std::size_t in_flight() const { return files_.size(); }
    bool accepting() const { return accepting_; }
    int output() const { return child_.output(); }
    clock::time_point next_check() const { return next_check_; }
    const std::string &library_version() const { return library_version_; }

    // Starts the reader process in `folder`, able to map `memory` bytes.
    // Throws std::runtime_error when it cannot be started.
    void start(const scan_settings &settings, int folder, std::uint64_t memory)
    {
        child_setup setup;
        reader_arguments arguments;
        arguments.folder = folder_in_reader;
        arguments.memory_limit = memory;
        arguments.library_defaults = settings.library_defaults;
        arguments.subfolders = settings.subfolders;
        setup.argv = reader_command(settings.reader_program, arguments);
        setup.hand_down = {{folder, folder_in_reader}};
        setup.in = child_stream::pipe;
        setup.out = child_stream::pipe;
        // Nothing a reader says is for the user's terminal: a hijacked one
        // could write any text or escape sequence there.
        setup.err = child_stream::null;
        if (const std::optional<start_failure> failed = child_.start(setup)) {
            if (failed->making_pipe)
                fail(QStringLiteral("Cannot start a reader"), failed->error);
            fail(QStringLiteral("Cannot start the reader %1").arg(display_path(settings.reader_program)),
                 failed->error);
        }
        files_.clear();
        answered_.clear();
        received_.clear();
        greeted_ = false;
        accepting_ = true;
        next_sequence_ = 1;
        last_sequence_.reset();
        last_reply_ns_ = 0;
    }

    // Hands it file `index` at `path`, read after those it has; false when
    // its pipe refused (it died: it takes no more files, and its output
    // will say how it ended).
    bool send(std::size_t index, const std::string &path, const scan_settings &settings, clock::time_point now)
    {
        if (!write_all(child_.input(), protocol::encode_request({next_sequence_, path}))) {
            accepting_ = false;
            return false;
        }
        files_.push_back({index, next_sequence_++});
        if (files_.size() == 1)
            begin_file(settings, now);
        return true;
    }

    // Reads what it sent: the replies it finished, each answering the
    // oldest request outstanding (each ends a file; the file of each is
    // take_file()'s), whether it then broke the protocol, and whether it
    // has ended. A reply is refused by its length before any of its body
    // is read, so that it holds at most one reply's cap here. Throws
    // std::runtime_error when its first frame is no hello (it is then
    // stopped).
    heard on_readable()
    {
        heard result;
        char buffer[65536];
        const ssize_t n = ::read(child_.output(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return result;
        if (n <= 0) {
            child_.close_pipes();
            result.gone = true;
            result.status = child_.reap(std::chrono::seconds(1));
            accepting_ = false;
            return result;
        }
        received_.append(buffer, std::size_t(n));
        std::size_t outstanding = 0; // the first of files_ this read has not answered
        for (;;) {
            const frame_split frame = split_frame(received_, protocol::max_reply_size);
            if (frame.found == frame_split::state::too_large) {
                result.fault = oversize_text();
                break;
            }
            if (frame.found == frame_split::state::incomplete)
                break;
            const std::string_view body = frame.body;
            if (!greeted_) {
                const std::optional<protocol::hello> hello = protocol::decode_hello(body);
                if (!hello) {
                    stop();
                    throw std::runtime_error("A reader sent a reply that cannot be read");
                }
                library_version_ = hello->library_version;
                greeted_ = true;
                received_.erase(0, frame.size);
                continue;
            }
            std::optional<protocol::reply> reply = protocol::decode_reply(body);
            received_.erase(0, frame.size);
            if (!reply) {
                result.fault = QStringLiteral("the reader sent a reply that cannot be read");
                break;
            }
            if (outstanding >= files_.size() || reply->sequence != files_[outstanding].sequence) {
                result.fault = QStringLiteral("the reader answered out of turn");
                result.blame_last = outstanding >= files_.size() || (last_sequence_ && reply->sequence == *last_sequence_);
                break;
            }
            last_sequence_ = reply->sequence;
            result.replies.push_back(std::move(*reply));
            ++outstanding;
        }
        // Bytes after the reply to its last request answer nothing.
        if (!result.fault && greeted_ && outstanding == files_.size() && !received_.empty()) {
            result.fault = QStringLiteral("the reader answered out of turn");
            result.blame_last = true;
        }
        if (result.fault)
            received_.clear();
        return result;
    }

    // Which limit the file it is reading is over, with no reply waiting: a
    // reply that arrived in time is never taken for one over its time.
    // Called at next_check().
    over check(const scan_settings &settings, clock::time_point now)
    {
        const std::optional<progress> seen = progress_of(child_.pid());
        const std::chrono::nanoseconds budget = settings.file_timeout;
        std::chrono::nanoseconds used = now - began_;
        if (seen) {
            used = std::chrono::nanoseconds(
                seen->processor_ns > file_start_ns_ ? std::int64_t(seen->processor_ns - file_start_ns_) : 0);
            // The first look counts as progress: a stall is never called
            // early.
            if (!last_seen_ || !(*seen == *last_seen_)) {
                last_seen_ = seen;
                last_change_ = now;
            }
        }
        over verdict = over::none;
        if (used >= budget)
            verdict = over::processor_time;
        else if (seen && now - last_change_ >= settings.stall_limit)
            verdict = over::stall;
        if (verdict != over::none && !reply_waiting())
            return verdict;
        // Processor time is spent no faster than the clock runs: look
        // again when the budget could first be gone, or sooner to see
        // a stall in time.
        next_check_ = now + std::min<clock::duration>(std::max(budget - used, std::chrono::nanoseconds(0)),
                                                      sample_interval(settings));
        return over::none;
    }

    // Moves its times on by time this process spent stopped.
    void postpone(clock::duration late)
    {
        began_ += late;
        last_change_ += late;
        next_check_ += late;
    }

    // The file of its next reply is done with; the one after it, if any,
    // is now being read, its processor time counted from this moment's
    // reading of the reader's clock (a reader's word on its own time is
    // never taken).
    std::size_t take_file(const scan_settings &settings, clock::time_point now)
    {
        const std::size_t index = files_.front().index;
        files_.pop_front();
        const std::optional<progress> seen = progress_of(child_.pid());
        last_reply_ns_ = seen ? seen->processor_ns : 0;
        if (!files_.empty())
            begin_file(settings, now);
        return index;
    }

    // Marks the file `index`, taken from it, as finished by its word: if
    // it ever breaks the protocol, that word is void.
    void answered(std::size_t index) { answered_.push_back(index); }
    // Every file it finished, in order; none after this.
    std::vector<std::size_t> take_answered()
    {
        std::vector<std::size_t> files;
        files.swap(answered_);
        return files;
    }

    // The file it is reading, given up; the files after it, which it never
    // started, are take_unstarted()'s.
    std::size_t give_up_file()
    {
        const std::size_t index = files_.front().index;
        files_.pop_front();
        return index;
    }

    // Its files it never started, in order; it has none after this.
    std::deque<std::size_t> take_unstarted()
    {
        std::deque<std::size_t> unstarted;
        for (const handed &f : files_)
            unstarted.push_back(f.index);
        files_.clear();
        return unstarted;
    }

    // Kills it and waits for it up to a second; it is gone. Its files stay
    // with it until taken.
    void stop()
    {
        child_.kill();
        child_.reap(std::chrono::seconds(1));
    }

    // For stopping many at once: kill() them all, then reap() each.
    void kill() { child_.kill(); }
    void reap(std::chrono::milliseconds grace) { child_.reap(grace); }

private:
    static clock::duration sample_interval(const scan_settings &settings)
    {
        return std::clamp<clock::duration>(settings.stall_limit / 4, std::chrono::milliseconds(10),
                                           std::chrono::seconds(1));
    }

    void begin_file(const scan_settings &settings, clock::time_point now)
    {
        file_start_ns_ = last_reply_ns_;
        began_ = now;
        last_seen_.reset();
        last_change_ = now;
        next_check_ = now + std::min<clock::duration>(settings.file_timeout, sample_interval(settings));
    }

    bool reply_waiting() const
    {
        pollfd check{child_.output(), POLLIN, 0};
        return ::poll(&check, 1, 0) > 0 && (check.revents & (POLLIN | POLLHUP));
    }

    // A file handed to it, and the number of its request.
    struct handed {
        std::size_t index;
        std::uint32_t sequence;
    };

    child_process child_;
    std::deque<handed> files_;          // handed to it, in the order it reads them
    std::vector<std::size_t> answered_; // the files it finished, by its word
    std::uint32_t next_sequence_ = 1;   // its next request's number
    std::optional<std::uint32_t> last_sequence_; // the number of the last request it answered
    bool accepting_ = true;             // false once its pipe refused a file
    std::uint64_t last_reply_ns_ = 0;   // its processor time at its last reply
    std::uint64_t file_start_ns_ = 0;   // ... when it began the file it reads
    clock::time_point began_;           // when it began that file
    std::optional<progress> last_seen_; // its progress when last looked at
    clock::time_point last_change_;     // when that last changed
    clock::time_point next_check_;
    std::string received_;
    bool greeted_ = false;         // its hello has come
    std::string library_version_;  // ... saying this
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
        rlimit files{};
        const std::uint64_t open_file_limit =
            ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? std::uint64_t(files.rlim_cur) : std::uint64_t(RLIM_INFINITY);
        readers_ = std::vector<reader>(reader_count(jobs, paths.size(), open_file_limit));
        // The readers share the limit; a file that needs more than one
        // reader's share is read at the end, alone, with all of it.
        memory_limit_ = settings.memory_limit ? settings.memory_limit : default_memory_limit();
        reader_memory_ = std::min(memory_limit_,
                                  std::max<std::uint64_t>(memory_limit_ / std::max<std::size_t>(readers_.size(), 1),
                                                          std::uint64_t(512) << 20));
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
            if (large_files_due())
                read_large_files_alone();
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

    // True when only files that need more than a reader's share of memory
    // are left, and no reader is busy.
    bool large_files_due() const
    {
        return !large_.empty() && retry_.empty() && next_ == paths_.size()
            && std::none_of(readers_.begin(), readers_.end(), [](const reader &r) { return r.busy(); });
    }

    // From now on one reader reads the files left, with the whole limit.
    void read_large_files_alone()
    {
        for (reader &r : readers_)
            r.stop();
        readers_.resize(1);
        reader_memory_ = memory_limit_;
        retry_.insert(retry_.end(), large_.begin(), large_.end());
        large_.clear();
    }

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

    // Gives every reader two files (one to read, one waiting in its pipe),
    // idle readers first, starting readers as needed.
    void hand_out()
    {
        for (std::size_t wanted = 1; wanted <= 2; ++wanted) {
            for (reader &r : readers_) {
                if (r.running() && (r.in_flight() >= wanted || !r.accepting()))
                    continue;
                const std::optional<std::size_t> index = next_file();
                if (!index)
                    return;
                if (!r.running() && !start(r)) {
                    retry_.push_front(*index);
                    continue;
                }
                if (r.send(*index, paths_[*index], settings_, clock::now()))
                    continue;
                // It died: it never read this one.
                retry_.push_front(*index);
                if (!r.busy())
                    r.stop(); // between two files; started afresh next time
            }
        }
    }

    // Starts `r`; false when it cannot be started while others run (a
    // process limit reached: go on with those). Throws when none runs.
    bool start(reader &r)
    {
        try {
            r.start(settings_, folder_, reader_memory_);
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
            nearest = std::min(nearest, r->next_check());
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
            heard news = r.on_readable();
            for (protocol::reply &reply : news.replies) {
                const std::size_t index = r.take_file(settings_, clock::now());
                if (reply.kind == protocol::reply_kind::needs_memory && reply.memory_bytes <= memory_limit_
                    && reader_memory_ < memory_limit_) {
                    large_.push_back(index);
                } else if (reply.kind == protocol::reply_kind::needs_memory) {
                    finish(index, {std::nullopt, QStringLiteral("needs %1 of memory to be read, more than the limit of %2")
                                                     .arg(QString::fromStdString(memory_text(reply.memory_bytes)),
                                                          QString::fromStdString(memory_text(memory_limit_)))});
                } else if (reply.kind == protocol::reply_kind::out_of_memory) {
                    // It ends now: the files after this one were never read.
                    r.stop();
                    hand_back(r);
                    finish(index, {std::nullopt, over_memory_text(reply.memory_bytes)});
                    return;
                } else if (reply.kind == protocol::reply_kind::too_large) {
                    r.answered(index);
                    finish(index, {std::nullopt, oversize_text()});
                } else {
                    r.answered(index);
                    finish(index, {std::move(reply), {}, r.library_version()});
                }
            }
            if (news.fault) {
                misbehaved(r, *news.fault, news.blame_last);
                return;
            }
            if (news.gone)
                on_death(r, news.status);
            return;
        }
        const auto now = clock::now();
        if (now < r.next_check())
            return;
        const over verdict = r.check(settings_, now);
        if (verdict == over::none)
            return;
        r.stop();
        const std::size_t index = r.give_up_file();
        hand_back(r);
        finish(index, {std::nullopt, verdict == over::processor_time
                                         ? QStringLiteral("used more than %1 of processor time")
                                               .arg(duration_text(settings_.file_timeout))
                                         : QStringLiteral("made no progress for %1")
                                               .arg(duration_text(settings_.stall_limit))});
    }

    // A reader broke the protocol: it may be in a hijacked library's hands,
    // and may have been since any of its replies. It ends; the file to
    // blame is skipped for `reason`, and every other file it finished is
    // read again by another reader (what it said is neither shown nor
    // remembered), as are those it never started. Each time, one file is
    // done for good, so a file that hijacks every reader ends too.
    void misbehaved(reader &r, const QString &reason, bool blame_last)
    {
        r.stop();
        std::vector<std::size_t> answered = r.take_answered();
        finished_ -= answered.size();
        std::optional<std::size_t> blamed;
        if (blame_last && !answered.empty()) {
            blamed = answered.back();
            answered.pop_back();
        } else if (r.busy()) {
            blamed = r.give_up_file();
        } else if (!answered.empty()) {
            blamed = answered.back();
            answered.pop_back();
        }
        hand_back(r);
        retry_.insert(retry_.begin(), answered.begin(), answered.end());
        if (blamed)
            finish(*blamed, {std::nullopt, reason});
    }

    // The files a gone reader never started are read next, by another.
    void hand_back(reader &r)
    {
        std::deque<std::size_t> unstarted = r.take_unstarted();
        retry_.insert(retry_.begin(), unstarted.begin(), unstarted.end());
    }

    // A reader ended by itself.
    void on_death(reader &r, std::optional<int> status)
    {
        if (!r.busy())
            return; // between two files: started afresh for the next

        // The sandbox stopped the library doing what no reading needs:
        // this file's doing, never tried again.
        if (const char *call = status ? sandbox::stopped_call(*status) : nullptr) {
            const std::size_t index = r.give_up_file();
            hand_back(r);
            finish(index, {std::nullopt, QStringLiteral("the media library tried to %1 and was stopped")
                                             .arg(QLatin1String(call))});
            return;
        }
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
        const std::size_t index = r.give_up_file();
        hand_back(r);
        if (status && WIFSIGNALED(*status) && attempts_[index]++ == 0) {
            retry_.push_back(index);
            return;
        }
        finish(index, {std::nullopt, death_reason(status, reader_memory_)});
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
    std::deque<std::size_t> retry_;       // files to hand out again: their reader died before it read them
    std::deque<std::size_t> large_;       // files to read at the end, alone: they need more memory
    std::uint64_t memory_limit_ = 0;      // what all readers may map together
    std::uint64_t reader_memory_ = 0;     // what each may map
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
