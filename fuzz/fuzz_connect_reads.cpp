// The reads of a connect (flush, firmware, channels, cycle, bundle, output
// timers, channel reads) over one input as everything the device sent.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qn::p_qn e = fuzz::engine();
    lumisim::MemoryPort port(e);
    port.stream = true;
    port.arrived.assign(reinterpret_cast<const char*>(data), size);
    lumivex::TLumivex L;
    fuzz::prepare(L);
    // The port counts as open: the connect starts at its sanity checks.
    lumivex::LumivexConnect(e, nullptr, L.ComPort, &L);
    fuzz::check_flush_bound(port.writes);
    fuzz::check_names(L, port.writes);
    lumisim::take_errors(e);
    return 0;
}
