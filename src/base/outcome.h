#pragma once

// What a job hands its front end: the value it came to, or why not. A
// front end goes by the failure's kind; the reason is the text for people,
// never compared. Exceptions stay inside, for faults of the program.

#include <QString>

#include <utility>
#include <variant>

namespace clipvane {

enum class failure_kind {
    report_folder, // the report's folder cannot take a report (told before any work)
    edited_report, // the edited report cannot be read, or is not a report of ours
    cancelled,     // told to stop before there was anything to show
    scan,          // the folder cannot be opened, listed or read
    refused,       // a file was left as it was (it changed, or the system refused)
};

struct failure {
    failure_kind kind;
    QString reason;
};

// The value, or the failure.
template <typename T>
class outcome {
public:
    outcome(T value) : held_(std::move(value)) {}
    outcome(failure why) : held_(std::move(why)) {}

    explicit operator bool() const { return held_.index() == 0; }
    T &value() { return std::get<0>(held_); }
    const T &value() const { return std::get<0>(held_); }
    const failure &error() const { return std::get<1>(held_); }

private:
    std::variant<T, failure> held_;
};

} // namespace clipvane
