// COM numbers for serial devices. The program names its light sources by
// number, so a device keeps its number for the whole run, also while it is
// unplugged, and numbers are not handed to another device before every one
// has been given out.
#include <map>
#include <mutex>
#include <string>

#include "qn_platform.h"

namespace {

constexpr int64_t kFirst = 1;
constexpr int64_t kLast = 255;

struct com_entry {
    std::string identity;
    std::string node;         // empty while the device is absent
    uint64_t absent_since = 0;  // order of leaving, for reuse when full
};

struct com_registry {
    std::mutex lock;
    std::map<int64_t, com_entry> numbers;
    uint64_t departures = 0;

    void release_node(const std::string& node, int64_t keep)
    {
        for (auto& [n, e] : numbers)
            if (n != keep && e.node == node) {
                e.node.clear();
                e.absent_since = ++departures;
            }
    }
};

com_registry& registry()
{
    static com_registry r;
    return r;
}

}  // namespace

namespace qn {

std::string qn_platform_com_node(int64_t number)
{
    com_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.numbers.find(number);
    return it == r.numbers.end() ? std::string() : it->second.node;
}

void qn_platform_com_reset_for_tests()
{
    com_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.numbers.clear();
    r.departures = 0;
}

}  // namespace qn

extern "C" {

int64_t qn_platform_com_assign(const char* identity, const char* node)
{
    if (identity == nullptr || *identity == '\0' || node == nullptr || node[0] != '/') return -1;
    com_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto& [n, e] : r.numbers) {
        if (e.identity != identity) continue;
        r.release_node(node, n);
        e.node = node;
        return n;
    }
    int64_t number = -1;
    for (int64_t n = kFirst; n <= kLast; ++n)
        if (!r.numbers.count(n)) {
            number = n;
            break;
        }
    if (number == -1) {
        // All given out: the device gone longest gives up its number.
        uint64_t oldest = UINT64_MAX;
        for (auto& [n, e] : r.numbers)
            if (e.node.empty() && e.absent_since < oldest) {
                oldest = e.absent_since;
                number = n;
            }
        if (number == -1) return -1;
    }
    r.release_node(node, number);
    r.numbers[number] = com_entry{identity, node, 0};
    return number;
}

void qn_platform_com_forget(const char* node)
{
    if (node == nullptr) return;
    com_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.release_node(node, 0);
}

}  // extern "C"
