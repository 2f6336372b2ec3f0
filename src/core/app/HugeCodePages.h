#pragma once
// The program's machine code moved onto 2 MiB pages, once, before any thread
// starts.
//
// Why: each instrument's thread wakes a few times a second and runs the
// polling path through code spread over megabytes of the program; on small
// pages every wake-up pays for the address translations of that code again
// (dearly under a hypervisor, where a miss walks two page tables). A few huge
// pages hold the whole of it in a few translations.
//
// How: the code is copied into anonymous memory laid on huge pages and the
// copy is moved over the original range in one step, so every address stays
// as it was. The cost is the code's resident size (10 MiB where only the
// pages in use were resident before), and that profilers no longer see the
// moved range as the program file's: QUILLON_SMALL_CODE_PAGES=1 leaves the
// code where it is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/app/AllocatorSettings.h"

namespace quillon {

inline constexpr std::uintptr_t kHugePageSize = std::uintptr_t{2} << 20;

struct AddressSpan {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const AddressSpan&) const = default;
};
// The whole huge pages within [begin, end): empty (begin == end) when none fits.
AddressSpan huge_page_span(std::uintptr_t begin, std::uintptr_t end);

// Claims [begin, end) when nothing is mapped anywhere in it (an inaccessible
// reservation); false, claiming nothing, when something is.
bool reserve_unmapped(AddressSpan span);

// What a move did: the bytes now on huge pages, or why nothing moved.
struct HugePageMove {
  std::size_t bytes = 0;
  std::string left_because;
};

// Moves the memory of `span` (whole huge pages) onto huge pages, keeping the
// first `content` bytes and their addresses (readable memory); the rest of
// the span reads as zeros. Gives it `protection`. On any failure the span is
// left as it was.
HugePageMove move_onto_huge_pages(AddressSpan span, std::size_t content, int protection);

// The program's own code (not its libraries') onto huge pages, unless the
// environment says QUILLON_SMALL_CODE_PAGES. The code's last page reaches into
// the unmapped gap after it where nothing else lies there, so the code's
// tail (where the base libraries' code is linked) moves too. Call before any
// thread starts.
HugePageMove move_program_code_onto_huge_pages(const EnvironmentLookup& environment);

}  // namespace quillon
