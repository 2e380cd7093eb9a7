// Which areas of core slots the core fills so far; grows as services land.
#pragma once

#include <set>
#include <string>

namespace qn::test {

inline const std::set<std::string> kBuiltCoreAreas = {"core", "box", "memory", "serial", "threads", "hash", "timers", "datum", "index", "sessions", "strings", "errors", "modules", "tables", "libraries", "colour"};

}  // namespace qn::test
