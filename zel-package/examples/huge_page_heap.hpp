#pragma once
// segment_map's heap on transparent huge pages; see huge_page_heap.cpp. The
// same file replaces the global operator new and delete.

/// Extends malloc's heap with a pad advised for huge pages; called first thing in main.
void use_huge_page_heap();
