// The command-line reading the guardian and the virtual hub share: long
// options only, each error a UsageError that names the option.
#pragma once

#include <getopt.h>

#include <stdexcept>
#include <string>

namespace qlh::native {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads argv with getopt_long: `next()` gives each option's code and long
// name, and -1 at the end, once it has checked that no argument is left.
class OptionReader {
public:
    struct Option {
        int code;
        const char* name;
    };

    OptionReader(int argc, char** argv, const option* longopts) : argc_(argc), argv_(argv), longopts_(longopts) {
        opterr = 0;
        optind = 1;
    }

    Option next() {
        int c = getopt_long(argc_, argv_, ":", longopts_, nullptr);
        if (c == -1) {
            if (optind < argc_) throw UsageError(std::string("unexpected argument '") + argv_[optind] + "'");
            return {-1, ""};
        }
        if (c == ':') throw UsageError(std::string(argv_[optind - 1]) + ": needs a value");
        for (const option* o = longopts_; o->name; ++o) {
            if (o->val == c) return {c, o->name};
        }
        throw UsageError(std::string("unknown option '") + argv_[optind - 1] + "'");
    }

private:
    int argc_;
    char** argv_;
    const option* longopts_;
};

}  // namespace qlh::native
