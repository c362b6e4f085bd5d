#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantu::hook {

// Doctor's findings, one line each, printed together at the end with their
// count. Every text goes through printable(): nothing in a value can drive
// the terminal or break a line.
class Report {
public:
    void fine(const std::string& text);
    void warning(const std::string& text);
    void warning(const std::string& text, const std::string& fix);
    void problem(const std::string& text, const std::string& fix);
    // Prints the report on standard output; the exit status it calls for.
    int print();

private:
    friend class Warnings;
    void add(const char* mark, const std::string& text);

    std::string text_;
    std::size_t problems_ = 0;
    std::size_t warnings_ = 0;
};

// Warnings of one kind, of which there may be very many (a registry of a
// hundred thousand gone entries): up to `listed_whole` are listed as they
// are; more are summed up as their count and the first `listed_when_summed`.
// Each counts as a warning either way.
class Warnings {
public:
    static constexpr std::size_t listed_whole = 20;
    static constexpr std::size_t listed_when_summed = 10;

    // The summary reads "<count> <subject> (the first 10 follow)<rest>".
    Warnings(std::string subject, std::string rest);
    void add(std::string text);
    void report_to(Report& report) const;

private:
    std::string subject_;
    std::string rest_;
    std::vector<std::string> first_;  // at most listed_whole
    std::size_t count_ = 0;
};

}  // namespace vantu::hook
