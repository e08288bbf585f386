// libFuzzer entry for velmora::fuzz::query (see targets.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzzer_main.h"
#include "fuzz/targets.h"

// The bytes are viewed as characters without copying. libFuzzer expects the return value 0 for
// inputs that are processed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::query(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
