// The DLMS/COSEM plug-in's program entry. The host starts it with the path of
// its JSON parameter file as the only argument; a path ending in ".test"
// selects test mode. The meter client and server are not part of this build
// yet, so the program checks its argument and says so.
#include <cstdio>
#include <string>

#include "qv/qv_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dlms_plugin <parameter file>\n");
        return 2;
    }
    std::string text;
    if (qvCODE::qv_FileRead(argv[1], text, 1 << 20) <= 0) {
        std::fprintf(stderr, "dlms_plugin: cannot read %s\n", argv[1]);
        return 1;
    }
    std::fprintf(stderr, "dlms_plugin: the DLMS/COSEM client and server are not in this build\n");
    return 1;
}
