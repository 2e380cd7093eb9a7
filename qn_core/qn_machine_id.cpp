// The machine identifier names this machine in message window titles: a
// keyed hash of the host's identity (never the identity itself) above the
// processor signature.
#include <cpuid.h>

#include <cctype>
#include <fstream>
#include <string>

#include "qn_internal.h"

namespace qn {
namespace {

// Keying the hash with our own constant keeps the titles from revealing the
// raw machine id, which other software treats as confidential.
constexpr uint64_t kHostKey = 0x51e4a7c3d2b90f68ULL;

uint32_t keyed_hash32(const std::string& text)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ kHostKey;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

bool read_host(uint32_t* out)
{
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (!in || !std::getline(in, id)) return false;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    if (id.empty()) return false;
    *out = keyed_hash32(id);
    return true;
}

uint32_t read_cpu_signature()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    return eax;
}

}  // namespace

qn_machine_id_readers qn_machine_id_default_readers() { return {read_host, read_cpu_signature}; }

uint64_t qn_machine_id_compute(const qn_machine_id_readers& readers)
{
    uint32_t host = 0;
    if (!readers.host(&host)) host = 0;
    // The signature is widened with its sign, as the identifier always was.
    auto signature = static_cast<int64_t>(static_cast<int32_t>(readers.cpu_signature()));
    return (static_cast<uint64_t>(host) << 32) + static_cast<uint64_t>(signature);
}

}  // namespace qn
