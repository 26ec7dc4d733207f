// wget's resolution of a Location against the URL it answers: the input is the URL, a newline,
// then the Location. The result keeps the base's origin for a relative reference, holds no
// fragment, and resolves to itself against an empty reference.
#include "netservices/wget.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t cut = input.find('\n');
    std::string base = "http://";
    base += input.substr(0, cut);
    std::string_view ref = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    std::string out = wget_resolve_reference(base, ref);
    if (out.find('#') != std::string::npos)
        abort();
    size_t authority_end = base.find_first_of("/?#", 7);
    std::string origin = base.substr(0, authority_end);
    bool relative = !ref.starts_with("//") && ref.find(':') == std::string_view::npos;
    if (relative && out.compare(0, origin.size(), origin) != 0)
        abort();
    if (wget_resolve_reference(out, "") != out)
        abort();
    return 0;
}
