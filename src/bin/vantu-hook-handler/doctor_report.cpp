/*
 * Gathers findings as marked lines in one string, counting problems and warnings as they come, and
 * writes everything at the end, where problems alone turn the exit status to 1. Warnings holds
 * back findings of one kind and passes them to a Report, so report_to() has to run before print().
 */
#include "doctor_report.hpp"

#include <unistd.h>

#include <utility>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/shown_text.hpp"

namespace vantu::hook {

void Report::fine(const std::string& text) { add("ok: ", text); }

void Report::warning(const std::string& text) {
    ++warnings_;
    add("warning: ", text);
}

void Report::warning(const std::string& text, const std::string& fix) { warning(text + "; fix: " + fix); }

void Report::problem(const std::string& text, const std::string& fix) {
    ++problems_;
    add("problem: ", text + "; fix: " + fix);
}

int Report::print() {
    text_ += to_decimal(problems_) + " problem(s), " + to_decimal(warnings_) + " warning(s)\n";
    (void)write_all(STDOUT_FILENO, text_);
    return problems_ == 0 ? 0 : 1;
}

void Report::add(const char* mark, const std::string& text) {
    text_ += mark;
    text_ += printable(text);
    text_ += '\n';
}

Warnings::Warnings(std::string subject, std::string rest) : subject_(std::move(subject)), rest_(std::move(rest)) {}

void Warnings::add(std::string text) {
    // Past the limit a text is only counted, which bounds the memory used.
    if (first_.size() < listed_whole) {
        first_.push_back(std::move(text));
    }
    ++count_;
}

void Warnings::report_to(Report& report) const {
    if (count_ <= listed_whole) {
        for (const std::string& text : first_) {
            report.warning(text);
        }
        return;
    }
    // Uses add() rather than warning() so that the heading is not counted: 25 findings print 11
    // lines and raise the total by 25.
    report.add("warning: ", to_decimal(count_) + " " + subject_ + " (the first " + to_decimal(listed_when_summed) +
                                " follow)" + rest_);
    for (std::size_t i = 0; i < listed_when_summed; ++i) {
        report.add("warning: ", first_[i]);
    }
    report.warnings_ += count_;
}

}  // namespace vantu::hook
