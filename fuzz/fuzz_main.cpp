// The libFuzzer entry of one target, chosen when it is built (TALLYHAWK_FUZZ_TARGET).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tallyhawk::fuzz::Target* const target =
        tallyhawk::fuzz::find_target(TALLYHAWK_FUZZ_TARGET);
    if (target == nullptr) {
        std::abort();
    }
    target->run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
