#pragma once
// How the process's allocator keeps memory it was given back, set once at
// the program's start.
//
// By default the C library maps each block of a few hundred KiB and more
// afresh and unmaps it when freed, and gives the top of its heap back to the
// system as soon as 128 KiB lie free there. A peer's 1 MiB frame (its body,
// then the byte strings decoded from it) then costs a page fault for every
// 4 KiB on each frame, which on a virtual machine made reading one frame
// some 300 times slower than decoding it. Blocks up to 4 MiB now come from
// the heap and up to 8 MiB of free heap is kept per arena: a bounded price
// in resident memory for the same pages serving frame after frame.

namespace qor_async {

// Returns false when the C library refused a setting (the defaults stay).
bool keep_freed_memory_for_reuse();

}  // namespace qor_async
