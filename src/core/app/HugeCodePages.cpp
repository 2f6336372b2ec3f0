/*
 * Moves the program's executable segment onto huge pages without changing an address. The segment
 * is found through the loader's program headers and widened or cut to whole 2 MiB pages; its bytes
 * are then copied to a fresh mapping, which is collapsed onto huge pages, given its final
 * protection and remapped over the original. Until that last step the original pages are
 * untouched, so a failure before it only has to discard the copy.
 */
#include "core/app/HugeCodePages.h"

#include <link.h>
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace quillon {
namespace {

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

void* at(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

// `unit` is a power of two.
std::uintptr_t round_down(std::uintptr_t address, std::uintptr_t unit) { return address & ~(unit - 1); }
std::uintptr_t round_up(std::uintptr_t address, std::uintptr_t unit) { return round_down(address + unit - 1, unit); }

// The program's executable segment, as loaded.
struct CodeSearch {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

int find_program_code(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<CodeSearch*>(data);
  // The first object listed is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    // Only a loaded segment with the execute flag counts; the search stops at the first one.
    if (header.p_type != PT_LOAD || !(header.p_flags & PF_X)) continue;
    search.begin = info->dlpi_addr + header.p_vaddr;
    search.end = search.begin + header.p_memsz;
    break;
  }
  // A non-zero return ends dl_iterate_phdr, so the libraries listed after the program are not
  // visited.
  return 1;
}

}  // namespace

AddressSpan huge_page_span(std::uintptr_t begin, std::uintptr_t end) {
  // The start rounds up and the end down, so partial pages at both ends drop out: 0x201000 to
  // 0x7ff000 gives 0x400000 to 0x600000, one page.
  const std::uintptr_t first = round_up(begin, kHugePageSize);
  const std::uintptr_t last = round_down(end, kHugePageSize);
  if (end < begin || last <= first) return {};
  return {first, last};
}

bool reserve_unmapped(AddressSpan span) {
  if (span.size() == 0) return true;
  // MAP_FIXED_NOREPLACE makes the call fail when a mapping overlaps the range, where plain
  // MAP_FIXED would silently replace it.
  void* claimed = ::mmap(at(span.begin), span.size(), PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (claimed == MAP_FAILED) return false;
  // A kernel that does not know the flag takes the address as a hint only.
  if (claimed != at(span.begin)) {
    ::munmap(claimed, span.size());
    return false;
  }
  return true;
}

HugePageMove move_onto_huge_pages(AddressSpan span, std::size_t content, int protection) {
  if (span.size() == 0) return {0, "no whole huge page in the range"};
  if (content > span.size()) return {0, "more content than the span holds"};
  // Room for a copy that starts on a huge page boundary.
  const std::size_t reserved = span.size() + kHugePageSize;
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {0, failed("mmap")};
  const auto raw_begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t copy = round_up(raw_begin, kHugePageSize);
  const std::uintptr_t copy_end = copy + span.size();
  const std::uintptr_t raw_end = raw_begin + reserved;
  if (copy > raw_begin) ::munmap(raw, copy - raw_begin);
  if (raw_end > copy_end) ::munmap(at(copy_end), raw_end - copy_end);
  auto give_up = [&](const char* step) {
    // The message is built before the munmap, which could overwrite errno.
    HugePageMove move{0, failed(step)};
    ::munmap(at(copy), span.size());
    return move;
  };
  if (::madvise(at(copy), span.size(), MADV_HUGEPAGE) != 0) return give_up("madvise huge pages");
  std::memcpy(at(copy), at(span.begin), content);
  // Made huge now or not at all: a copy on small pages would only cost memory.
  if (::madvise(at(copy), span.size(), MADV_COLLAPSE) != 0) return give_up("collapse onto huge pages");
  // The copy had to be writable for the memcpy; it gets its final protection before it takes the
  // place of the code.
  if (::mprotect(at(copy), span.size(), protection) != 0) return give_up("mprotect");
  // One step replaces the original pages, so no instruction ever meets a hole.
  if (::mremap(at(copy), span.size(), span.size(), MREMAP_MAYMOVE | MREMAP_FIXED, at(span.begin)) == MAP_FAILED) {
    return give_up("mremap");
  }
  return {span.size(), ""};
}

HugePageMove move_program_code_onto_huge_pages(const EnvironmentLookup& environment) {
  if (!environment("QUILLON_SMALL_CODE_PAGES").empty()) return {0, "QUILLON_SMALL_CODE_PAGES is set"};
  CodeSearch search;
  ::dl_iterate_phdr(find_program_code, &search);
  if (search.end == 0) return {0, "no executable segment found"};
  const std::uintptr_t mapped_end = round_up(search.end, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
  // Code from 0x401000 to 0xa34500 gives the span 0x600000 to 0xc00000, the gap 0xa35000 to
  // 0xc00000 and 0x434500 bytes of content. If something lies in the gap, the span ends at
  // 0xa00000 and the code after it stays on small pages.
  AddressSpan span = huge_page_span(search.begin, round_up(search.end, kHugePageSize));
  // An empty span has end 0; the max then makes the gap empty instead of letting its size wrap
  // around.
  const AddressSpan gap{mapped_end, std::max(mapped_end, span.end)};
  const bool gap_claimed = gap.size() > 0 && reserve_unmapped(gap);
  if (gap.size() > 0 && !gap_claimed) span = huge_page_span(search.begin, search.end);
  const std::size_t content = span.size() == 0 ? 0 : std::min(search.end, span.end) - span.begin;
  const HugePageMove move = move_onto_huge_pages(span, content, PROT_READ | PROT_EXEC);
  // After a successful move the new pages cover the claimed gap, so it is given back only when
  // nothing moved.
  if (move.bytes == 0 && gap_claimed) ::munmap(at(gap.begin), gap.size());
  return move;
}

}  // namespace quillon
