#include "framework/applet.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    return korvane_main(argc, argv);
}

// The C++ runtime's default terminate handler prints demangled type names, which links a whole
// demangler into the static binary; nothing here throws, so a plain abort is enough.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    abort();
}
}
