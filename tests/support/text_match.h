// Regular expressions (ECMAScript) for the tests. <regex> is compiled in
// this one unit: every file that includes it takes seconds more to build,
// several times that under the sanitizers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qn::test {

// A match's text ([0]) and its groups ([1] on); a group that took part in
// no match is empty.
using Groups = std::vector<std::string>;

// The groups when `pattern` matches the whole of `text`.
std::optional<Groups> match_whole(const std::string& text, const std::string& pattern);

// The groups of the first match of `pattern` in `text` from `from` on; with
// `at_from`, only a match that starts there. `end` gets the offset just past
// the match.
std::optional<Groups> search(const std::string& text, const std::string& pattern, size_t from = 0,
                             bool at_from = false, size_t* end = nullptr);

}  // namespace qn::test
