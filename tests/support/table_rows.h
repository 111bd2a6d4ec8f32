#pragma once

// Test tables: a row struct with a `name` prints as that name in test output
// (and in ctest's test names) instead of as its bytes. Bring it in where the
// rows are declared: `using test::PrintTo;`.

#include <concepts>
#include <ostream>

namespace launcher::test {

template <typename Row>
    requires requires(const Row& row) {
        { row.name } -> std::convertible_to<const char*>;
    }
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

} // namespace launcher::test
