// How the process's allocator gives freed memory back to the system.
#pragma once

namespace kestrix::util {

// While one of these lives, memory that any thread frees stays with the allocator for the next
// allocation instead of going back to the system at once: work that hands large blocks from
// thread to thread (the export's histories, read on one thread and freed on another) would
// otherwise fault every block's pages in anew. When the last one ends, the memory no longer in
// use goes back to the system. Any thread may make one; they may overlap.
class FreedMemoryKept {
 public:
  FreedMemoryKept();
  ~FreedMemoryKept();
  FreedMemoryKept(const FreedMemoryKept&) = delete;
  FreedMemoryKept& operator=(const FreedMemoryKept&) = delete;
};

}  // namespace kestrix::util
