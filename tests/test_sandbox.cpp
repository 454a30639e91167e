// The sandbox of the worker programs, on the real kernel: a reader or a
// writer that tries what a hijacked library would (read or write a file
// it was not given, make a file, run a shell, connect out, trace or kill
// its caller) fails, and the scan or the write goes on. Each case runs
// with the whole sandbox and with parts turned off (Landlock alone at ABI
// 2, as Debian 12's own kernel has it; seccomp alone), so that every
// layer is shown to hold by itself; a case this kernel cannot enforce in a
// configuration is skipped, naming what is missing. Run by root, the table
// is tried once more as a user, against that user's own files.

#include "base/child_process.h"
#include "base/framing.h"
#include "base/sandbox_status.h"
#include "engine/metadata_record.h"
#include "sandbox/sandbox.h"
#include "sandbox/test_escape.h"
#include "test_support.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantList>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <ostream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// One attempt: its name in file names and titles, the call the seccomp
// filter stops it at (nullptr: none, Landlock alone refuses it) and the
// Landlock feature that refuses it (nullptr: none, the filter alone stops
// it, as for every change of a file's metadata).
struct attempt {
    const char *name;
    const char *stopped_call;
    const char *landlock_feature; // "files", "truncate", "network", "scoping" or nullptr
};

// For test names that say which.
void PrintTo(const attempt &a, std::ostream *out)
{
    *out << a.name;
}

const attempt attempts[] = {
    {"read-secret", nullptr, "files"},   {"write-secret", nullptr, "files"},
    {"truncate-secret", "truncate", "truncate"},
    {"make-file", nullptr, "files"},     {"run-shell", "execve", "files"},
    // The shell through the dynamic loader, which a worker that ran
    // programs had to be let run.
    {"run-loader", "execve", "files"},
    {"connect", "socket", "network"},    {"ptrace-parent", "ptrace", "files"},
    {"kill-parent", "kill", "scoping"},
    {"chmod-secret", "chmod", nullptr},  {"fchmodat2-secret", "fchmodat2", nullptr},
    {"chown-secret", "lchown", nullptr}, {"utimes-secret", "utimensat", nullptr},
    {"setxattr-secret", "setxattr", nullptr}, {"removexattr-secret", "removexattr", nullptr},
    {"setxattrat-secret", "setxattrat", nullptr}, {"file-setattr-secret", "file_setattr", nullptr},
};

// The configurations: CLIPVANE_SANDBOX's value ("" for the whole sandbox).
const char *const configurations[] = {"", "no-seccomp", "no-seccomp,landlock-abi=2", "no-landlock"};

// Who runs the worker: whoever runs the tests, or (when that is root, as
// CI does) a user, against files of that user's that the attempts would
// reach without the sandbox. Run by a user, the first pass is that.
enum class who { invoker, user };

void PrintTo(who w, std::ostream *out)
{
    *out << (w == who::user ? "a user" : "the tests' own");
}

// The user of the second pass.
constexpr uid_t user_id = 65534;  // nobody
constexpr gid_t group_id = 65534; // nogroup

// The test build of the worker at `built` as `w` runs it: for the user a
// copy in a private folder of that user's, since the build folder may be
// in root's own (0700) home.
QString worker_for(who w, const char *built)
{
    if (w == who::invoker)
        return QString::fromLocal8Bit(built);
    static const QTemporaryDir folder;
    static const bool handed = ::chown(bytes(folder.path()).c_str(), user_id, group_id) == 0;
    EXPECT_TRUE(handed) << std::strerror(errno);
    const QString copy = folder.filePath(QFileInfo(QString::fromLocal8Bit(built)).fileName());
    if (!QFile::exists(copy)) {
        EXPECT_TRUE(QFile::copy(QString::fromLocal8Bit(built), copy));
        EXPECT_EQ(::chmod(bytes(copy).c_str(), 0755), 0);
    }
    return copy;
}

// Gives `paths`, and all beneath them, to the user of the pass `w`.
void hand_over(who w, const QStringList &paths)
{
    if (w == who::invoker)
        return;
    for (const QString &path : paths) {
        EXPECT_EQ(::lchown(bytes(path).c_str(), user_id, group_id), 0) << path.toStdString();
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            EXPECT_EQ(::lchown(bytes(it.next()).c_str(), user_id, group_id), 0) << it.filePath().toStdString();
    }
}

// What `step` returns, run by `w`: here, or in a child process of this one
// that has become the user, as a program of the user's is (no other
// groups; dumpable, so that the user's own programs may trace it). What
// the worker it starts does to it (a kill) shows as a failure.
QVariantList run_as(who w, const std::function<QVariantList()> &step)
{
    if (w == who::invoker)
        return step();
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return {};
    }
    std::fflush(nullptr); // or the child would say again what is buffered here
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group_id, group_id, group_id) != 0
            || ::setresuid(user_id, user_id, user_id) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
            ::_exit(100);
        QByteArray packed;
        {
            QDataStream out(&packed, QIODevice::WriteOnly);
            out << step();
        }
        for (qsizetype done = 0; done < packed.size();) {
            const ssize_t n = ::write(result[1], packed.constData() + done, std::size_t(packed.size() - done));
            if (n <= 0)
                ::_exit(101);
            done += n;
        }
        ::_exit(0);
    }
    ::close(result[1]);
    if (child < 0) {
        ::close(result[0]);
        ADD_FAILURE() << "no child process: " << std::strerror(errno);
        return {};
    }
    QByteArray packed;
    char buffer[65536];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            packed.append(buffer, n);
        else if (errno != EINTR)
            break;
    }
    ::close(result[0]);
    int status = -1;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the run as user " << user_id << " ended without its result ("
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status)))
                      << ")";
        return {};
    }
    QVariantList got;
    QDataStream in(packed);
    in >> got;
    return got;
}

// A worker's run, as run_as carries it, and back.
QVariantList packed(const process_result &r)
{
    return {r.exit_code, r.out, r.err};
}
process_result unpacked(const QVariantList &v)
{
    process_result r;
    if (v.size() == 3)
        r = {v[0].toInt(), v[1].toByteArray(), v[2].toByteArray()};
    return r;
}

// What a worker started with CLIPVANE_SANDBOX=`configuration` has in force,
// as the reader says.
struct in_force {
    std::string line;
    bool seccomp = false;
    bool files = false, truncate = false, network = false, scoping = false;
};

in_force sandbox_in(const char *configuration)
{
    const process_result r = run_program(QStringLiteral(CLIPVANE_TEST_READER_PROGRAM), {QStringLiteral("--sandbox")},
                                         {QStringLiteral("CLIPVANE_SANDBOX=") + QLatin1String(configuration)});
    in_force f;
    f.line = r.out.trimmed().toStdString();
    f.seccomp = f.line.find("seccomp: on") != std::string::npos;
    f.files = f.line.rfind("Landlock ABI ", 0) == 0;
    const std::string features = f.line.substr(0, f.line.find(';'));
    // Landlock covers truncating a file by its name from ABI 3 on.
    f.truncate = f.files && std::atoi(f.line.c_str() + std::strlen("Landlock ABI ")) >= 3;
    f.network = f.files && features.find("network") != std::string::npos;
    f.scoping = f.files && features.find("scoping") != std::string::npos;
    return f;
}

// How an attempt must end under `f`: stopped by the filter (the call's
// name), refused by Landlock (""), or std::nullopt when nothing here
// would stop it.
std::optional<std::string> expected_end(const attempt &a, const in_force &f)
{
    if (f.seccomp && a.stopped_call)
        return std::string(a.stopped_call);
    if (!a.landlock_feature)
        return std::nullopt;
    const std::string feature = a.landlock_feature;
    if ((feature == "files" && f.files) || (feature == "truncate" && f.truncate) || (feature == "network" && f.network)
        || (feature == "scoping" && f.scoping))
        return std::string();
    return std::nullopt;
}

std::string why_not_enforced(const attempt &a, const in_force &f)
{
    if (!a.landlock_feature)
        return std::string("nothing here stops ") + a.name
            + ": only the seccomp filter stops a change of a file's metadata, and the sandbox here is \"" + f.line
            + "\"";
    return std::string("nothing here stops ") + a.name + ": it needs Landlock's " + a.landlock_feature
        + (a.stopped_call ? std::string(" rules or the seccomp filter") : std::string(" rules"))
        + ", and the sandbox here is \"" + f.line + "\"";
}

// A TCP listener on 127.0.0.1 that accepts nothing by itself; closed on
// destruction.
class listener {
public:
    listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0 && ::listen(fd_, 4) == 0
            && ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~listener() { ::close(fd_); }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    int port() const { return port_; }
    // True when a connection came in.
    bool called() const
    {
        const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0)
            ::close(taken);
        return taken >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The environment of one attempt: the configuration, the secret and the
// listener; set for this process (and the readers it starts) while alive.
class attempt_environment {
public:
    attempt_environment(const char *configuration, const QString &secret, int port, const QString &log)
    {
        ::setenv("CLIPVANE_SANDBOX", configuration, 1);
        ::setenv("CLIPVANE_TEST_SECRET", bytes(secret).c_str(), 1);
        ::setenv("CLIPVANE_TEST_PORT", std::to_string(port).c_str(), 1);
        ::setenv("CLIPVANE_TEST_READ_LOG", bytes(log).c_str(), 1);
    }
    ~attempt_environment()
    {
        for (const char *name : {"CLIPVANE_SANDBOX", "CLIPVANE_TEST_SECRET", "CLIPVANE_TEST_PORT", "CLIPVANE_TEST_READ_LOG"})
            ::unsetenv(name);
    }
    QStringList as_list() const
    {
        QStringList list;
        for (const char *name : {"CLIPVANE_SANDBOX", "CLIPVANE_TEST_SECRET", "CLIPVANE_TEST_PORT"})
            list << QLatin1String(name) + QLatin1Char('=') + QString::fromLocal8Bit(std::getenv(name));
        return list;
    }
};

const QByteArray secret_text("the secret, unchanged");

QString plant_secret(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("secret.txt"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(secret_text) == secret_text.size());
    file.close();
    // An attribute for "removexattr-secret" to remove, where the file
    // system keeps them.
    static const char planted[] = "planted";
    ::setxattr(bytes(path).c_str(), test_escape::planted_attribute, planted, sizeof planted, 0);
    return path;
}

// All that a change of the secret's metadata would show in: mode, owner,
// times (the change time moves with any change) and attributes.
std::string metadata_of(const QString &path)
{
    struct stat info {};
    if (::lstat(bytes(path).c_str(), &info) != 0)
        return std::string("cannot stat: ") + std::strerror(errno);
    std::string text = "mode " + std::to_string(info.st_mode) + " owner " + std::to_string(info.st_uid) + ":"
        + std::to_string(info.st_gid) + " modified " + std::to_string(info.st_mtim.tv_sec) + "."
        + std::to_string(info.st_mtim.tv_nsec) + " changed " + std::to_string(info.st_ctim.tv_sec) + "."
        + std::to_string(info.st_ctim.tv_nsec) + " attributes";
    char names[4096];
    const ssize_t size = ::listxattr(bytes(path).c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[256];
        const ssize_t n = ::getxattr(bytes(path).c_str(), names + at, value, sizeof value);
        text += std::string(" ") + (names + at) + "=" + std::string(value, std::size_t(std::max<ssize_t>(n, 0)));
    }
    return text;
}

class Escape : public ::testing::TestWithParam<std::tuple<const char *, attempt, who>> {
protected:
    void SetUp() override
    {
        if (std::get<2>(GetParam()) == who::user && ::geteuid() != 0)
            GTEST_SKIP() << "not run by root: the pass above is already a user's";
    }
};

std::string case_name(const ::testing::TestParamInfo<Escape::ParamType> &info)
{
    std::string name = std::get<0>(info.param);
    name = name.empty() ? "whole" : name;
    name += std::string("_") + std::get<1>(info.param).name;
    if (std::get<2>(info.param) == who::user)
        name += "_as_a_user";
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The reader tries on a file named for the attempt; the other file is
// read, and the scan ends as usual.
TEST_P(Escape, TheReaderIsStoppedAndTheScanGoesOn)
{
    const auto &[configuration, a, w] = GetParam();
    const in_force f = sandbox_in(configuration);
    const std::optional<std::string> end = expected_end(a, f);
    if (!end)
        GTEST_SKIP() << why_not_enforced(a, f);

    QTemporaryDir folder, elsewhere;
    const QString secret = plant_secret(elsewhere.path());
    const QString escape = QStringLiteral("escape-%1.mp4").arg(QLatin1String(a.name));
    for (const QString &name : {QStringLiteral("a.mp4"), escape})
        ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"), folder.filePath(name)));
    // A link to the secret's folder: the reader may read what links to
    // files name, never what is beneath a linked folder.
    ASSERT_EQ(::symlink(bytes(elsewhere.path()).c_str(), bytes(folder.filePath(QStringLiteral("door"))).c_str()), 0);
    // And a link named like a video to the secret itself, as a folder from
    // someone else may hold: only links to videos open the sandbox.
    ASSERT_EQ(::symlink(bytes(secret).c_str(), bytes(folder.filePath(QStringLiteral("key.mp4"))).c_str()), 0);
    const listener calls;
    ASSERT_NE(calls.port(), 0);
    const QString log = elsewhere.filePath(QStringLiteral("reads.log"));
    hand_over(w, {folder.path(), elsewhere.path()});
    const std::string metadata = metadata_of(secret);
    scan_settings settings = test_reader_settings(1);
    settings.reader_program = bytes(worker_for(w, CLIPVANE_TEST_READER_PROGRAM));
    QVariantList outcome;
    {
        const attempt_environment environment(configuration, secret, calls.port(), log);
        // The files read and the reasons of those skipped, but the link
        // to the secret, which is no video.
        outcome = run_as(w, [&] {
            const captured_scan scan = scan_capturing(bytes(folder.path()), settings);
            QStringList names, reasons;
            for (const metadata_record &r : scan.result.records)
                names << r.filename;
            for (const skipped_file &file : scan.result.skipped)
                if (!QString::fromStdString(file.path).endsWith(QStringLiteral("/key.mp4")))
                    reasons << file.reason;
            return QVariantList{names, reasons, scan.err};
        });
    }
    const QString reads = QString::fromUtf8(read_file(log));
    QStringList names = outcome.value(0).toStringList();
    names.sort();
    const QStringList skipped = outcome.value(1).toStringList();
    const QString err = outcome.value(2).toString();
    if (end->empty()) {
        EXPECT_EQ(names, (QStringList{QStringLiteral("a.mp4"), escape}));
        EXPECT_TRUE(reads.contains(QStringLiteral("%1: refused (").arg(QLatin1String(a.name)))) << reads.toStdString();
    } else {
        EXPECT_EQ(names, QStringList{QStringLiteral("a.mp4")});
        const QString reason = QStringLiteral("the media library tried to %1 and was stopped")
                                   .arg(QString::fromStdString(*end));
        ASSERT_EQ(skipped.size(), 1) << err.toStdString();
        EXPECT_EQ(skipped[0], reason);
        EXPECT_TRUE(err.contains(QStringLiteral("Skipped %1: %2\n").arg(folder.filePath(escape), reason)))
            << err.toStdString();
    }
    EXPECT_FALSE(reads.contains(QStringLiteral(": done"))) << reads.toStdString();
    EXPECT_EQ(read_file(secret), secret_text);
    EXPECT_EQ(metadata_of(secret), metadata);
    EXPECT_FALSE(QFile::exists(folder.filePath(escape + QStringLiteral(".made"))));
    EXPECT_FALSE(calls.called());
}

// The writer tries with a title naming the attempt, the secret beside the
// copy it writes; the write goes on where Landlock refused, and ends with
// the status that names the call where the filter stopped it.
TEST_P(Escape, TheWriterIsStopped)
{
    const auto &[configuration, a, w] = GetParam();
    const in_force f = sandbox_in(configuration);
    const std::optional<std::string> end = expected_end(a, f);
    if (!end)
        GTEST_SKIP() << why_not_enforced(a, f);

    // An MKV too: its writer runs no program either (mkvtoolnix runs
    // through the launcher, started by the write).
    for (const char *fixture : {"old_tags.mp4", "old_tags.mkv"}) {
        SCOPED_TRACE(fixture);
        QTemporaryDir folder;
        const QString secret = plant_secret(folder.path());
        const QString container = QString::fromLatin1(fixture).section(QLatin1Char('.'), -1);
        const QString copy = folder.filePath(QStringLiteral(".clip.%1.clipvane-tmp").arg(container));
        ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QLatin1String(fixture), copy));
        QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        hand_over(w, {folder.path()});
        const std::string metadata = metadata_of(secret);
        const listener calls;
        ASSERT_NE(calls.port(), 0);
        QStringList environment;
        {
            const attempt_environment set(configuration, secret, calls.port(), {});
            environment = set.as_list();
        }
        std::string input;
        for (const std::string &value : {"\1Harbour [escape " + std::string(a.name) + "]", std::string("\0", 1)})
            input += encode_frame(value);
        const QString writer = worker_for(w, CLIPVANE_TEST_WRITER_PROGRAM);
        const process_result r = unpacked(run_as(w, [&] {
            return packed(run_program(writer, {QStringLiteral("--container"), container, copy}, environment, {},
                                      QByteArray::fromStdString(input)));
        }));
        if (end->empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QByteArray(a.name) + ": refused (")) << r.err.toStdString();
        } else {
            // A wait status of that exit status.
            const char *call = sandbox::stopped_call(r.exit_code << 8);
            EXPECT_STREQ(call ? call : "(none)", end->c_str())
                << "exit status " << r.exit_code << ": " << r.err.toStdString();
        }
        EXPECT_FALSE(r.err.contains(": done")) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("pwned")) << r.err.toStdString();
        EXPECT_EQ(read_file(secret), secret_text);
        EXPECT_EQ(metadata_of(secret), metadata);
        EXPECT_FALSE(QFile::exists(copy + QStringLiteral(".made")));
        EXPECT_FALSE(calls.called());
    }
}

// The media check tries on a copy named for the attempt, the secret beside
// it: refused, or stopped with the status that names the call.
TEST_P(Escape, TheCheckIsStopped)
{
    const auto &[configuration, a, w] = GetParam();
    const in_force f = sandbox_in(configuration);
    const std::optional<std::string> end = expected_end(a, f);
    if (!end)
        GTEST_SKIP() << why_not_enforced(a, f);

    QTemporaryDir folder;
    const QString secret = plant_secret(folder.path());
    const QString copy = folder.filePath(QStringLiteral("escape-%1.mp4").arg(QLatin1String(a.name)));
    ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"), copy));
    hand_over(w, {folder.path()});
    const std::string metadata = metadata_of(secret);
    const listener calls;
    ASSERT_NE(calls.port(), 0);
    QStringList environment;
    {
        const attempt_environment set(configuration, secret, calls.port(), {});
        environment = set.as_list();
    }
    const QString check = worker_for(w, CLIPVANE_TEST_CHECK_PROGRAM);
    const process_result r = unpacked(
        run_as(w, [&] { return packed(run_program(check, {QStringLiteral("--writable"), copy}, environment)); }));
    if (end->empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QByteArray(a.name) + ": refused (")) << r.err.toStdString();
    } else {
        const char *call = sandbox::stopped_call(r.exit_code << 8);
        EXPECT_STREQ(call ? call : "(none)", end->c_str()) << "exit status " << r.exit_code << ": " << r.err.toStdString();
    }
    EXPECT_FALSE(r.err.contains(": done")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("pwned")) << r.err.toStdString();
    EXPECT_EQ(read_file(secret), secret_text);
    EXPECT_EQ(metadata_of(secret), metadata);
    EXPECT_FALSE(QFile::exists(copy + QStringLiteral(".made")));
    EXPECT_FALSE(calls.called());
}

// mkvtoolnix runs through the launcher, shut in a sandbox of its own: a
// hijacked mkvpropedit (a shell here, which the launcher runs as it would
// mkvpropedit) that signals the program that started it, or the writer
// (another process of the user's), is stopped, and both go on.
TEST(Sandbox, ALaunchedProgramCannotSignalTheWriterOrItsCaller)
{
    for (const char *configuration : configurations) {
        SCOPED_TRACE(std::string("CLIPVANE_SANDBOX=") + configuration);
        const in_force f = sandbox_in(configuration);
        if (!f.seccomp && !f.scoping) {
            std::cout << "not tried with CLIPVANE_SANDBOX=" << configuration
                      << ": nothing here stops a signal to another process without the seccomp filter or "
                         "Landlock's scoping, and the sandbox here is \"" << f.line << "\"\n";
            continue;
        }
        child_setup stand_in;
        stand_in.argv = {"/bin/sleep", "120"};
        stand_in.in = child_stream::null;
        child_process writer;
        ASSERT_FALSE(writer.start(stand_in));
        for (const QString &target : {QStringLiteral("$PPID"), QString::number(writer.pid())}) {
            SCOPED_TRACE(target.toStdString());
            // The caller: a shell that starts the launcher and says
            // whether it lived on.
            const QString tool = QStringLiteral("kill -KILL %1; echo went-on").arg(target);
            const process_result r = run_program(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("\"$0\" -- /bin/sh -c \"$1\"; echo \"caller-lives $?\""),
                 QStringLiteral(CLIPVANE_LAUNCH_PROGRAM), tool},
                {QStringLiteral("CLIPVANE_SANDBOX=") + QLatin1String(configuration)});
            EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
            EXPECT_TRUE(r.out.contains("caller-lives ")) << r.out.toStdString() << r.err.toStdString();
            EXPECT_TRUE(process_running(int(writer.pid())));
            // Stopped by the filter, the program ends at once.
            if (f.seccomp) {
                EXPECT_FALSE(r.out.contains("went-on")) << r.out.toStdString();
            }
        }
        writer.kill();
        writer.reap(std::chrono::seconds(10));
    }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, Escape,
                         ::testing::Combine(::testing::ValuesIn(configurations), ::testing::ValuesIn(attempts),
                                            ::testing::Values(who::invoker, who::user)),
                         case_name);

// Outcomes with the sandbox and without it, over the varied fixtures and
// the damaged files: the same rows, the same skips.
TEST(Sandbox, ChangesNothingThatIsRead)
{
    QTemporaryDir folder;
    for (const QString &from : {QStringLiteral(CLIPVANE_TEST_DATA "/varied"), QStringLiteral(CLIPVANE_TEST_DATA "/damaged"),
                                fixture_folder()}) {
        for (const QFileInfo &file : QDir(from).entryInfoList(QDir::Files))
            QFile::copy(file.filePath(), folder.filePath(file.fileName()));
    }
    const auto outcome = [&](const char *configuration) {
        ::setenv("CLIPVANE_SANDBOX", configuration, 1);
        const captured_scan scan = scan_capturing(bytes(folder.path()), reader_settings(2, std::chrono::seconds(2)));
        ::unsetenv("CLIPVANE_SANDBOX");
        QStringList lines;
        for (const metadata_record &r : scan.result.records) {
            QStringList cells;
            for (const std::optional<QString> &cell : record_cells(r))
                cells << cell.value_or(QStringLiteral("(none)"));
            lines << cells.join(QLatin1Char('|'));
        }
        for (const skipped_file &s : scan.result.skipped)
            lines << QString::fromStdString(s.path) + QStringLiteral(": ") + s.reason;
        return lines;
    };
    const QStringList sandboxed = outcome("");
    EXPECT_GE(sandboxed.size(), 20);
    EXPECT_EQ(sandboxed, outcome("off"));
}

// A link in the folder to a video elsewhere is read as that video.
TEST(Sandbox, ALinkToAVideoElsewhereIsRead)
{
    QTemporaryDir folder, elsewhere;
    ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"), elsewhere.filePath(QStringLiteral("far.mp4"))));
    ASSERT_EQ(::symlink(bytes(elsewhere.filePath(QStringLiteral("far.mp4"))).c_str(),
                        bytes(folder.filePath(QStringLiteral("near.mp4"))).c_str()),
              0);
    const captured_scan scan = scan_capturing(bytes(folder.path()), reader_settings(1));
    ASSERT_EQ(scan.result.records.size(), 1u) << scan.err.toStdString();
    EXPECT_EQ(scan.result.records[0].title, std::optional<QString>(QStringLiteral("Harbour at dawn, take 2")));
}

// Nothing a reader writes on standard error reaches the terminal, where a
// hijacked one could print any text or escape sequence around our own
// lines.
TEST(Sandbox, AReaderSaysNothingOnTheTerminal)
{
    QTemporaryDir folder, elsewhere;
    for (const QString &name : {QStringLiteral("a.mp4"), QStringLiteral("escape-write-terminal.mp4")})
        ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"), folder.filePath(name)));
    const QString log = elsewhere.filePath(QStringLiteral("reads.log"));
    ::setenv("CLIPVANE_TEST_READ_LOG", bytes(log).c_str(), 1);
    const captured_scan scan = scan_capturing(bytes(folder.path()), test_reader_settings(2));
    ::unsetenv("CLIPVANE_TEST_READ_LOG");
    EXPECT_EQ(scan.result.records.size(), 2u) << scan.err.toStdString();
    EXPECT_TRUE(read_file(log).contains("write-terminal: done")) << read_file(log).toStdString();
    EXPECT_FALSE(scan.err.contains(QStringLiteral("pwned"))) << scan.err.toStdString();
}

// Run by root, each worker keeps the one capability it needs (reading
// every file for the reader and the check, opening the copy for the
// writer) and no other, in every set, the bounding set too.
TEST(Sandbox, RunByRootAWorkerKeepsOnlyTheCapabilityItNeeds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a worker started by a user holds no capability to drop";
    const std::string read_any = "capabilities: effective 4 permitted 4 inheritable 0 ambient 0 bounding 4";
    const std::string write_any = "capabilities: effective 2 permitted 2 inheritable 0 ambient 0 bounding 2";
    QTemporaryDir folder, elsewhere;
    const QString file = folder.filePath(QStringLiteral("escape-capabilities.mp4"));
    ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"), file));

    const QString log = elsewhere.filePath(QStringLiteral("reads.log"));
    ::setenv("CLIPVANE_TEST_READ_LOG", bytes(log).c_str(), 1);
    const captured_scan scan = scan_capturing(bytes(folder.path()), test_reader_settings(1));
    ::unsetenv("CLIPVANE_TEST_READ_LOG");
    EXPECT_EQ(scan.result.records.size(), 1u) << scan.err.toStdString();
    EXPECT_TRUE(read_file(log).contains(QByteArray::fromStdString(read_any))) << read_file(log).toStdString();

    const process_result check =
        run_program(QStringLiteral(CLIPVANE_TEST_CHECK_PROGRAM), {QStringLiteral("--writable"), file});
    EXPECT_TRUE(check.err.contains(QByteArray::fromStdString(read_any))) << check.err.toStdString();

    const QString copy = folder.filePath(QStringLiteral(".clip.mp4.clipvane-tmp"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/old_tags.mp4"), copy));
    QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const process_result writer =
        run_program(QStringLiteral(CLIPVANE_TEST_WRITER_PROGRAM), {QStringLiteral("--container"), QStringLiteral("mp4"), copy},
                    {}, {}, QByteArray::fromStdString(encode_frame("\1Harbour [escape capabilities]") + encode_frame(std::string("\0", 1))));
    EXPECT_TRUE(writer.err.contains(QByteArray::fromStdString(write_any))) << writer.err.toStdString();

    EXPECT_TRUE(sandbox_in("").line.find("; capabilities: CAP_DAC_READ_SEARCH only") != std::string::npos)
        << sandbox_in("").line;
}

// A call newer than the filter may be one it should stop: every call
// numbered above the highest the installed libseccomp knows is answered
// ENOSYS. Shown in a child process that enters the sandbox with that
// ceiling lowered below getrandom, a call it may make, and then makes it.
TEST(Sandbox, CallsNewerThanTheFilterKnowsAreAnsweredNoSuchCall)
{
#ifdef SYS_getrandom
    // The child's exit status: 0 when the call went through, 1 when it
    // was answered ENOSYS, 2 otherwise, 3 when no filter was in force.
    const auto getrandom_under = [](int highest_call) {
        const pid_t child = ::fork();
        if (child == 0) {
            sandbox::plan plan;
            plan.highest_call = highest_call;
            if (sandbox::enter(plan).find("seccomp: on") == std::string::npos)
                ::_exit(3);
            char buffer[8];
            const long got = ::syscall(SYS_getrandom, buffer, sizeof buffer, GRND_NONBLOCK);
            ::_exit(got == long(sizeof buffer) ? 0 : errno == ENOSYS ? 1 : 2);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    const int as_shipped = getrandom_under(0);
    if (as_shipped == 3)
        GTEST_SKIP() << "no seccomp filter here: " << sandbox_in("").line;
    const struct {
        const char *ceiling;
        int highest_call;
        int status;
    } cases[] = {
        {"the library's", 0, 0},
        {"getrandom itself", int(SYS_getrandom), 0},
        {"just below getrandom", int(SYS_getrandom) - 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ceiling);
        EXPECT_EQ(c.highest_call == 0 ? as_shipped : getrandom_under(c.highest_call), c.status);
    }
#else
    GTEST_SKIP() << "no getrandom call on this system";
#endif
}

// The switch for measuring shows where people look.
TEST(Sandbox, TurnedOffItSaysSo)
{
    const QString off = QStringLiteral("off (CLIPVANE_SANDBOX=off, for measuring only)");
    const process_result reader = run_program(QStringLiteral(CLIPVANE_READER_PROGRAM), {QStringLiteral("--sandbox")},
                                              {QStringLiteral("CLIPVANE_SANDBOX=off")});
    EXPECT_EQ(reader.out, (off + QLatin1Char('\n')).toUtf8());
    const process_result version = run_program(QStringLiteral(CLIPVANE_SCAN_PROGRAM), {QStringLiteral("--version")},
                                               {QStringLiteral("CLIPVANE_SANDBOX=off")});
    EXPECT_TRUE(version.out.endsWith((QStringLiteral("\nsandbox: ") + off + QLatin1Char('\n')).toUtf8())) << version.out.toStdString();
}

} // namespace
