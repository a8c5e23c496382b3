// SPDX-License-Identifier: GPL-3.0-or-later
// Allocator settings for the codecs' large working blocks.
#pragma once

namespace pixolind {

// Keeps large freed blocks in the C library's heap between encodes so that their pages are
// not faulted in again for every picture. Called once at start-up, before any thread starts.
void TuneAllocatorForLargeBlocks();

}  // namespace pixolind
