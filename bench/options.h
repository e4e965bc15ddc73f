// The benchmark tools' getopt loop: each option letter and the field its value
// goes to (numbers read as atoi / atol / atof read them; a bool is a flag).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>

namespace bench {

struct option {
    char letter;
    std::variant<std::string *, int *, long *, double *, bool *> into;
};

// False on an unknown option or a missing value (getopt has said which).
inline bool parse_options(int argc, char **argv, std::initializer_list<option> table) {
    std::string letters;
    for (const option &o : table) {
        letters += o.letter;
        if (!std::holds_alternative<bool *>(o.into)) letters += ':';
    }
    for (int c; (c = getopt(argc, argv, letters.c_str())) != -1;) {
        const option *hit = nullptr;
        for (const option &o : table)
            if (o.letter == c) hit = &o;
        if (!hit) return false;
        std::visit(
            [](auto *field) {
                using T = std::remove_pointer_t<decltype(field)>;
                if constexpr (std::is_same_v<T, std::string>)
                    *field = optarg;
                else if constexpr (std::is_same_v<T, int>)
                    *field = atoi(optarg);
                else if constexpr (std::is_same_v<T, long>)
                    *field = atol(optarg);
                else if constexpr (std::is_same_v<T, double>)
                    *field = atof(optarg);
                else
                    *field = true;
            },
            hit->into);
    }
    return true;
}

}  // namespace bench
