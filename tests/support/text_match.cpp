/*
 * Wraps std::regex for the tests: compiled() keeps one compiled regex per pattern text in a
 * thread-local map, and match_whole and search run the standard matchers on it, then copy every
 * submatch into Groups through groups_of. Each thread fills its own map, so lookups need no lock.
 * A pattern that does not compile throws std::regex_error on the first call that uses it.
 */
#include "text_match.h"

#include <map>
#include <regex>

namespace qn::test {
namespace {

// Each pattern is compiled once per thread.
const std::regex& compiled(const std::string& pattern)
{
    thread_local std::map<std::string, std::regex> known;
    auto found = known.find(pattern);
    if (found == known.end()) found = known.emplace(pattern, std::regex(pattern)).first;
    return found->second;
}

Groups groups_of(const std::smatch& m)
{
    Groups groups;
    for (const auto& g : m) groups.push_back(g.str());
    return groups;
}

}  // namespace

std::optional<Groups> match_whole(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_match(text, m, compiled(pattern))) return std::nullopt;
    return groups_of(m);
}

std::optional<Groups> search(const std::string& text, const std::string& pattern, size_t from, bool at_from,
                             size_t* end)
{
    // from == text.size() is allowed, so an empty pattern can still match at the very end.
    if (from > text.size()) return std::nullopt;
    std::smatch m;
    const auto flags = at_from ? std::regex_constants::match_continuous : std::regex_constants::match_default;
    if (!std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), m, compiled(pattern), flags))
        return std::nullopt;
    // m[0].second points into text itself, so the offset counts from the start of text, not from
    // `from`.
    if (end != nullptr) *end = static_cast<size_t>(m[0].second - text.cbegin());
    return groups_of(m);
}

}  // namespace qn::test
