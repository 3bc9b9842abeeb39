// Text lines: splitting at every line break, and the last lines of a file
// read backwards from its end, so that the cost follows the lines asked for,
// not the size of the file.
//
// A line break is LF, CR LF, CR, VT, FF, FS, GS, RS, NEL (U+0085), LS
// (U+2028) or PS (U+2029); breaks are dropped, and a final break adds no empty
// line. Lines are returned with every byte that is not valid UTF-8 replaced by
// U+FFFD. (A break is always a whole, valid sequence, so replacing first and
// splitting after gives the same lines.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::lines {

// Every line of `bytes`.
std::vector<std::string> split(std::string_view bytes);

// Reads `size` bytes from `offset` of the file; a shorter answer means the
// file ended (or shrank) there.
using Reader = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// The last `count` lines of a file of `size` bytes (all of them when it has
// fewer), in file order. Reads blocks of `block` bytes backwards from the end
// only until it holds them, so it reads at most the bytes of those lines, one
// line break before them and one block. Raises std::runtime_error when the
// file is shorter than `size`; what `read` raises goes to the caller.
std::vector<std::string> last(std::uint64_t size, std::uint64_t count, const Reader& read,
                              std::size_t block = 64 * 1024);

}  // namespace tarvelo::lines
