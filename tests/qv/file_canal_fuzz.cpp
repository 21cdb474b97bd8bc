// Any bytes as a mailbox file: the reader takes them whole or reports the cut,
// and the file is gone afterwards. The first byte picks the buffer capacity.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/qv_file_canal.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_fuzz_folder.h"

using namespace qvCODE;
using tm_fuzz::require;

namespace {

const std::string& mailbox() {
    static const tm_test::fuzz_folder folder("canal_fuzz");
    static const std::string box = folder.path + "/box";
    return box;
}

void plant(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(mailbox().c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

bool gone() {
    struct stat st;
    return lstat(mailbox().c_str(), &st) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int capacity = size ? 1 + data[0] % 128 : 16;
    const int expected = static_cast<int>(size) < capacity ? static_cast<int>(size) : capacity;
    const int cut = static_cast<int>(size) > capacity ? qv_canal_truncated : 0;
    qv_file_recv in;
    in.set_name(mailbox(), false);

    plant(data, size);
    char buffer[128];
    int error = 1;
    require(in.read(buffer, capacity, &error) == expected && error == cut && gone());
    require(expected == 0 || std::memcmp(buffer, data, static_cast<size_t>(expected)) == 0);

    plant(data, size);
    std::string text;
    require(in.read_string(text, 0, &error) == static_cast<int>(size) && error == 0 && gone());
    require(size == 0 || text == std::string(reinterpret_cast<const char*>(data), size));

    plant(data, size);
    require(in.read_string(text, capacity, &error) == expected && error == cut && gone());

    // The same bytes through the whole hand-over.
    qv_file_send out;
    out.set_name(mailbox());
    require(out.send(data, static_cast<int>(size)) == static_cast<int>(size));
    require(in.read_string(text, 0, &error) == static_cast<int>(size) && error == 0 && gone());
    return 0;
}
