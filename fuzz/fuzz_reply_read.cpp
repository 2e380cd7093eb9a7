// One read operation, picked by the first byte, over the rest of the input
// as everything the device sent.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    qn::p_qn e = fuzz::engine();
    const auto& ops = fuzz::read_ops();
    lumisim::MemoryPort port(e);
    port.stream = true;
    port.arrived.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    lumivex::TLumivex L;
    fuzz::prepare(L);
    if (data[0] & 0x80) L.OnUSBLog = [](lumivex::PLumivex, const char*) {};
    ops[data[0] % ops.size()].run(L);
    fuzz::check_flush_bound(port.writes);
    fuzz::check_names(L, port.writes);
    lumisim::take_errors(e);
    return 0;
}
