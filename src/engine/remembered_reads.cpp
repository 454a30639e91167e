#include "engine/remembered_reads.h"

#include "base/child_process.h"
#include "base/framing.h"
#include "base/helper_programs.h"
#include "base/system_text.h"

#include <QString>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

// Starts a reader that says its library's version (a hello frame) and
// ends at the end of its input.
child_process start_version_reader(const std::string &reader_program)
{
    child_process reader;
    if (reader_program.empty())
        return reader;
    child_setup setup;
    setup.argv = reader_command(reader_program, {});
    setup.in = child_stream::pipe;
    setup.out = child_stream::pipe;
    setup.err = child_stream::null;
    reader.start(setup);
    return reader;
}

// The library version `reader` says it reads with, once it has ended;
// std::nullopt when it says nothing sensible (the scan's own reading then
// says what is wrong).
std::optional<std::string> library_version(child_process &reader)
{
    if (!reader.running())
        return std::nullopt;
    child_watch watch;
    watch.timeout = std::chrono::seconds(30);
    child_run run = reader.run_to_end({}, watch);
    try {
        if (const std::optional<std::string> body = take_frame(run.out))
            if (const std::optional<protocol::hello> hello = protocol::decode_hello(*body))
                return hello->library_version;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

// A reply's facts as the cache keeps them, after its values: the facts'
// byte as a number in text.
std::string facts_value(const protocol::file_facts &facts)
{
    return std::to_string(protocol::encode_facts(facts));
}

std::optional<protocol::file_facts> facts_of_value(const std::optional<std::string> &value)
{
    if (!value || value->size() != 1 || (*value)[0] < '0' || (*value)[0] > '9')
        return std::nullopt;
    return protocol::decode_facts(std::uint8_t((*value)[0] - '0'));
}

// The reply remembered as `values`: the values, then the facts.
std::optional<protocol::reply> reply_of(read_values &values)
{
    if (values.size() != protocol::field_count + 1)
        return std::nullopt;
    const std::optional<protocol::file_facts> facts = facts_of_value(values.back());
    if (!facts)
        return std::nullopt;
    protocol::reply reply;
    reply.facts = *facts;
    std::move(values.begin(), values.begin() + protocol::field_count, reply.fields.begin());
    return reply;
}

} // namespace

remembered_reads::remembered_reads(const scan_settings &settings) : settings_(settings)
{
    // Without the file there is nothing to recall, and no version to ask.
    struct stat info {};
    cache_was_there_ = !settings_.cache_file.empty() && ::stat(settings_.cache_file.c_str(), &info) == 0;
    if (cache_was_there_)
        version_reader_ = start_version_reader(settings_.reader_program);
}

remembered_reads::~remembered_reads() = default;

void remembered_reads::add(int folder, const std::string &name, const std::optional<file_stat> &facts)
{
    // Taken before the file is read: a change after this shows as another
    // change time.
    folder_ = folder;
    if (settings_.cache_file.empty() || !facts) {
        files_.push_back({{}, file_system_trust::none, {}});
        return;
    }
    const file_key &key = *facts;
    // One look per file system, not per file.
    file_system_trust trust = file_system_trust::none;
    const auto same_device = std::find_if(files_.cbegin(), files_.cend(),
                                          [&key](const file &f) { return f.key.device == key.device; });
    if (same_device != files_.cend())
        trust = same_device->trust;
    else
        trust = trust_of_file(folder, name);
    files_.push_back({key, trust, name});
}

std::string remembered_reads::reading(const std::string &library_version) const
{
    return "format " + std::to_string(protocol::read_format_version) + "; "
        + (settings_.library_defaults ? "library defaults" : "fast") + "; " + library_version;
}

void remembered_reads::give_up(const std::exception &why)
{
    write_line(stderr, QStringLiteral("Not using the read cache: ") + QString::fromUtf8(why.what()));
    cache_.reset();
}

void remembered_reads::end_version_reader()
{
    if (!version_reader_.running())
        return;
    version_reader_.kill();
    version_reader_.reap(std::chrono::seconds(1));
}

std::vector<std::optional<protocol::reply>> remembered_reads::recall()
{
    std::vector<std::optional<protocol::reply>> recalled(files_.size());
    // The start of every read of this scan, or a little before it.
    start_ = std::chrono::system_clock::now();
    if (std::none_of(files_.cbegin(), files_.cend(),
                     [](const file &f) { return f.trust != file_system_trust::none; })) {
        end_version_reader();
        return recalled;
    }
    try {
        cache_ = std::make_unique<read_cache>(settings_.cache_file, settings_.cache_busy_timeout,
                                              settings_.cache_file == default_cache_file());
    } catch (const cache_failure &failure) {
        end_version_reader();
        give_up(failure);
        return recalled;
    }
    if (!cache_was_there_)
        return recalled; // a new cache: nothing to recall
    const std::optional<std::string> library = library_version(version_reader_);
    if (!library) {
        cache_.reset();
        return recalled;
    }
    std::vector<file_key> keys;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].trust == file_system_trust::none)
            continue;
        keys.push_back(files_[i].key);
        asked.push_back(i);
    }
    std::vector<std::optional<remembered_read>> found;
    try {
        found = cache_->find(keys, reading(*library));
    } catch (const cache_failure &failure) {
        give_up(failure);
        return recalled;
    }
    for (std::size_t k = 0; k < found.size(); ++k) {
        if (!found[k])
            continue;
        recalled[asked[k]] = reply_of(found[k]->values);
        if (!recalled[asked[k]])
            continue;
        // Marked seen only once a day.
        if (!found[k]->seen_today)
            seen_.push_back(keys[k]);
    }
    return recalled;
}

void remembered_reads::read(std::size_t index, const protocol::reply &reply, const std::string &library_version)
{
    if (!usable() || library_version.empty() || index >= files_.size())
        return;
    const file &f = files_[index];
    if (reply.kind != protocol::reply_kind::record || !safe_to_remember(f.key, f.trust, start_))
        return;
    // Looked at after the library closed the file.
    const std::optional<file_key> now = file_stat_at(folder_, f.name);
    if (!now || !same_file(*now, f.key))
        return;
    read_values values(reply.fields.begin(), reply.fields.end());
    values.push_back(facts_value(reply.facts));
    read_[index] = {library_version, {f.key, std::move(values)}};
}

void remembered_reads::drop(std::size_t index)
{
    read_.erase(index);
}

void remembered_reads::save()
{
    if (!usable())
        return;
    // Nearly always one library: the readers of one scan are one program.
    std::map<std::string, std::vector<read_to_remember>> by_library;
    for (auto &[index, read] : read_)
        by_library[read.first].push_back(std::move(read.second));
    read_.clear();
    try {
        if (by_library.empty())
            cache_->update({}, {}, seen_);
        for (auto &[library, reads] : by_library) {
            cache_->update(reads, reading(library), seen_);
            seen_.clear();
        }
    } catch (const cache_failure &failure) {
        give_up(failure);
    }
}

} // namespace clipvane
