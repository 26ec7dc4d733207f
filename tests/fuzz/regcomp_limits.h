// The C library's regcomp grows exponentially with large or stacked repetitions (each one
// copies the expression before it); inputs that ask for that measure glibc, not this code.
#pragma once
#include <cstring>
#include <string>

inline bool slow_for_regcomp(const std::string &text)
{
    size_t digits = 0, braces = 0, quantifiers = 0;
    for (char c : text) {
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        quantifiers = c && strchr("*+?}", c) ? quantifiers + 1 : 0;
        braces += c == '{';
        if (digits >= 3 || braces > 4 || quantifiers >= 3)
            return true;
    }
    return false;
}
